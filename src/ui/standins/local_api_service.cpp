#include "ui/standins/local_api_service.h"
