#pragma once
// What happens to a programming request (command 83): scripted for the n-th one, or
// drawn at random with given probabilities.
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <string_view>

namespace sim {

enum class FaultKind {
    Answer,    // acknowledged, written, answered: no fault
    NoReply,   // acknowledged, then lost on the bus: not written, no reply
    Refuse,    // acknowledged, not written, answered with a first byte other than 8
    NoAck,     // the acknowledgement is lost; written and answered
    Neither,   // the adapter loses the frame: no acknowledgement, not written, no reply
    Late,      // acknowledged and written; the reply comes DelayMs later
    Corrupt,   // acknowledged and written; the reply frame's checksum is broken
    Duplicate, // acknowledged and written; the reply comes twice, DelayMs apart
};

struct Fault {
    FaultKind Kind = FaultKind::Answer;
    int DelayMs = 0; // Late: the reply's delay; Duplicate: the second reply's after the first
};

const char* FaultName(FaultKind kind);

// Keyed by the 1-based number of the command-83 frame that the fault hits.
using FaultScript = std::map<uint64_t, Fault>;

// Adds "N:ACTION[,N:ACTION...]" to script; ACTION is answer, noreply, refuse, noack,
// neither, late=MS, corrupt, duplicate or duplicate=MS. "" or the reason.
std::string ParseFaultScript(std::string_view text, FaultScript& script);

// Seeded random faults for the requests that the script leaves alone.
struct RandomFaults {
    double NoReply = 0, Refuse = 0, NoAck = 0, Neither = 0, Late = 0, Corrupt = 0, Duplicate = 0;
    int LateMs = 300;
    int DuplicateMs = 0; // the second reply's delay after the first
    uint64_t Seed = 1;
    bool Any() const;
};

// Sets the probabilities of "KIND=P[,KIND=P...]" (KIND as above, without answer);
// they must add up to at most 1. "" or the reason.
std::string ParseRandomFaults(std::string_view text, RandomFaults& random);

// Draws a fault (or Answer) for one request.
Fault DrawFault(const RandomFaults& random, std::mt19937_64& rng);

} // namespace sim
