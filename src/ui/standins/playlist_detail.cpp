#include "ui/standins/playlist_detail.h"

#include <QVBoxLayout>

namespace corvalen::ui {

PlaylistDetail::PlaylistDetail(QWidget* parent) : QWidget(parent) { new QVBoxLayout(this); }

}  // namespace corvalen::ui
