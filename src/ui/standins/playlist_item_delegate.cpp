#include "ui/standins/playlist_item_delegate.h"
