#include "ui/standins/playlist_row.h"
