#pragma once
// The outcome of one track download: one code per outcome, its texts for users, whether trying
// again can help, and the obtainable success rate of a batch.
#include <QString>
#include <cstdint>
#include <optional>
#include <vector>

namespace corvalen::domain {

// Stored texts are the members' names and never change.
enum class DownloadCode {
  OK,
  NO_SOURCE,
  VIP_REQUIRED,
  PURCHASE_REQUIRED,
  REGION_RESTRICTED,
  URL_EMPTY,
  URL_EXPIRED,
  HTTP_ERROR,
  RATE_LIMITED,
  TIMEOUT,
  NETWORK,
  HTML_RESPONSE,
  EMPTY_BODY,
  TRUNCATED,
  UNKNOWN,
  NOT_LOGGED_IN,
  CONVERT_FAILED,
  DISK_FULL,
  PERMISSION,
};

QString to_text(DownloadCode code);
// Every code in declaration order.
const std::vector<DownloadCode>& all_download_codes();

// A code, a text or absent, wherever an operation takes a code.
class DownloadCodeValue {
 public:
  DownloadCodeValue(DownloadCode code) : code_(code) {}
  DownloadCodeValue(const QString& text) : text_(text) {}
  DownloadCodeValue(const char* text) : text_(QString::fromUtf8(text)) {}
  DownloadCodeValue(const std::optional<QString>& text) : text_(text.value_or(QString())) {}
  DownloadCodeValue(std::nullopt_t) {}
  const std::optional<DownloadCode>& code() const { return code_; }
  const QString& text() const { return text_; }

 private:
  std::optional<DownloadCode> code_;
  QString text_;
};

// The code unchanged; a text stripped and upper-cased; an empty or unknown text gives UNKNOWN.
DownloadCode normalize(const DownloadCodeValue& value);

const std::vector<DownloadCode>& unavailable_codes();  // never retried, not in the rate
const std::vector<DownloadCode>& retryable_codes();

QString user_message(const DownloadCodeValue& code);  // empty for OK
QString short_label(const DownloadCodeValue& code);   // "失败" for a code without a label
QString advice(const DownloadCodeValue& code);        // empty for OK
bool retryable(const DownloadCodeValue& code);
bool unavailable(const DownloadCodeValue& code);

// The code of a NetEase Cloud Music song from the `st` and `fee` of its first privilege entry.
// `known` is false when the privileges could not be fetched.
DownloadCode classify_entitlement(std::optional<int64_t> st, std::optional<int64_t> fee, bool known = true);

// ok * 100 / (ok + retryable_failed), rounded to one decimal (ties to even on the exact
// quotient); 100.0 when both are 0; negative counts count as 0.
double obtainable_rate(int64_t ok, int64_t retryable_failed);

// The message, then the stripped detail in full-width parentheses when there is one.
QString describe(const DownloadCodeValue& code, const QString& detail = {});

}  // namespace corvalen::domain
