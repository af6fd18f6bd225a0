#include "app/AppParts.h"

AppParts g_appParts;
