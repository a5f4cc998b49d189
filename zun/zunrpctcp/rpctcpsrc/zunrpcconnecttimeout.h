#pragma once

// The connect timeout is one of the transport's settings.
#include "zunrpcsettings.h"
