#pragma once
// The description of a failure that a background worker handed back as text only:
// "<type name>: <message>". Goes by keywords of the type name and the whole (redacted) text.
#include "application/operation_error.h"

#include <QString>
#include <optional>

namespace corvalen::application {

// `context` is accepted from the callers and does not change the result.
OperationError classify_error_text(const std::optional<QString>& text, const QString& context = {});
QString describe_error_text(const std::optional<QString>& text, const QString& context = {});

}  // namespace corvalen::application
