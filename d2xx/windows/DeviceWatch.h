#pragma once
// The same watch on Windows (DeviceWatch.cpp of this folder).
#include "../DeviceWatch.h"
