#pragma once
// The waits a full-size run is made of, from which the proofs derive their time
// bounds: a bound is there to catch a hang, never to measure speed.
#include "ProofFixture.h"

#include <cmath>

namespace proof {

constexpr double StartMs = 10 + 500 + 20; // before the first block
constexpr double AfterRequestMs = 3;      // after every request
constexpr double ReplyWaitMs = 100;       // per attempt without a reply
constexpr double AckWaitMs = 500;         // per frame without an acknowledgement
constexpr double MissMs = 600;            // after an unanswered request: 300 + 300 (or 120)
constexpr double Blocks = SendLength / 8; // 6,656
// What a request costs beyond the waits it is made of (writing, the twin, the threads,
// a sanitizer, a loaded machine): generous, as the bound is there to catch a hang.
constexpr double RequestWorkMs = 15;
constexpr double SlackMs = 5000;

// A count drawn from seeded faults, taken at 1.5 times its expectation plus 20: far
// beyond the spread of a seeded draw.
inline double Margin(double Expected) {
    return std::ceil(1.5 * Expected + 20);
}

} // namespace proof
