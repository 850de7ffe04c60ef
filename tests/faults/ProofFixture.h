#pragma once
// Common ground of the proofs under faults: the real programming run and the real
// adapter link against the in-process device twin (see RunHost.h), with GoogleTest.
#include "RunHost.h"

#include <gtest/gtest.h>
