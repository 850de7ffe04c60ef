#pragma once
// The system's text for an errno value, safe to call from any thread.
#include <string>

std::string SysErrorText(int err);
