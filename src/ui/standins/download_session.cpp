#include "ui/standins/download_session.h"
