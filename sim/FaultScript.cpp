/*
 * Turns text descriptions of reply faults into data and picks random faults at run time. Both
 * parsers split their text at commas, look each action word up in one shared name table, and
 * return an empty string on success or a message quoting the bad piece. They write into the
 * caller's object as they go, so after an error the pieces before the bad one have already taken
 * effect. Drawing a random fault relies on the probabilities adding up to at most 1, which the
 * parser checks at the end.
 */
#include "FaultScript.h"

#include <array>
#include <charconv>
#include <utility>

namespace sim {

namespace {

struct KindName {
    FaultKind Kind;
    std::string_view Name;
};

// Serves both directions, word to kind and kind to word. A kind without an entry here is rejected
// by both parsers and printed as "?".
constexpr std::array<KindName, 8> Kinds{{
    {FaultKind::Answer, "answer"},
    {FaultKind::NoReply, "noreply"},
    {FaultKind::Refuse, "refuse"},
    {FaultKind::NoAck, "noack"},
    {FaultKind::Neither, "neither"},
    {FaultKind::Late, "late"},
    {FaultKind::Corrupt, "corrupt"},
    {FaultKind::Duplicate, "duplicate"},
}};

bool KindFromName(std::string_view name, FaultKind& kind) {
    for (const KindName& k : Kinds)
        if (k.Name == name) {
            kind = k.Kind;
            return true;
        }
    return false;
}

// The whole text must be the number: "12x" fails because parsing stops before the end, and a
// leading space or plus sign fails too. An out-of-range value fails through ec. The target may
// already be changed when this returns false.
template <typename T> bool ParseNumber(std::string_view text, T& value) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end && !text.empty();
}

// Calls item(piece) for each comma-separated piece; stops at the first error.
template <typename F> std::string ForEachItem(std::string_view text, F item) {
    while (!text.empty()) {
        const size_t comma = text.find(',');
        std::string_view piece = text.substr(0, comma);
        if (std::string error = item(piece); !error.empty())
            return error;
        if (comma == std::string_view::npos)
            break;
        // A trailing comma leaves nothing and ends the loop, so "3:late=5," is one item; a leading
        // or doubled comma passes an empty piece to item.
        text.remove_prefix(comma + 1);
    }
    return {};
}

} // namespace

const char* FaultName(FaultKind kind) {
    for (const KindName& k : Kinds)
        if (k.Kind == kind)
            return k.Name.data();
    return "?";
}

std::string ParseFaultScript(std::string_view text, FaultScript& script) {
    if (text.empty())
        return "empty fault script";
    return ForEachItem(text, [&script](std::string_view piece) -> std::string {
        const std::string bad = "bad fault \"" + std::string(piece) +
                                "\" (expected N:ACTION, e.g. 12:noreply or 40:late=300)";
        const size_t colon = piece.find(':');
        if (colon == std::string_view::npos)
            return bad;
        uint64_t n = 0;
        // Frames are counted from 1, so 0 could never match one.
        if (!ParseNumber(piece.substr(0, colon), n) || n == 0)
            return bad;
        std::string_view action = piece.substr(colon + 1);
        Fault fault;
        // late=MS and duplicate=MS carry a delay; the others none.
        const size_t equals = action.find('=');
        // Without "=", equals is npos and substr takes the whole action.
        if (!KindFromName(action.substr(0, equals), fault.Kind))
            return bad;
        const bool delayed = fault.Kind == FaultKind::Late || fault.Kind == FaultKind::Duplicate;
        if (equals != std::string_view::npos) {
            if (!delayed || !ParseNumber(action.substr(equals + 1), fault.DelayMs) ||
                fault.DelayMs < 0)
                return bad;
        } else if (fault.Kind == FaultKind::Late) {
            return bad; // a late reply says how late
        }
        // A number given twice keeps the later fault.
        script[n] = fault;
        return {};
    });
}

bool RandomFaults::Any() const {
    return NoReply + Refuse + NoAck + Neither + Late + Corrupt + Duplicate > 0;
}

std::string ParseRandomFaults(std::string_view text, RandomFaults& random) {
    if (text.empty())
        return "empty list of random faults";
    std::string error = ForEachItem(text, [&random](std::string_view piece) -> std::string {
        const std::string bad = "bad random fault \"" + std::string(piece) +
                                "\" (expected KIND=PROBABILITY, e.g. noreply=0.01)";
        const size_t eq = piece.find('=');
        if (eq == std::string_view::npos)
            return bad;
        FaultKind kind;
        double p = 0;
        // "answer" is refused because it has no probability of its own: it is what remains when no
        // fault is drawn.
        if (!KindFromName(piece.substr(0, eq), kind) || kind == FaultKind::Answer ||
            !ParseNumber(piece.substr(eq + 1), p) || p < 0 || p > 1)
            return bad;
        switch (kind) {
        case FaultKind::NoReply:
            random.NoReply = p;
            break;
        case FaultKind::Refuse:
            random.Refuse = p;
            break;
        case FaultKind::NoAck:
            random.NoAck = p;
            break;
        case FaultKind::Neither:
            random.Neither = p;
            break;
        case FaultKind::Late:
            random.Late = p;
            break;
        case FaultKind::Corrupt:
            random.Corrupt = p;
            break;
        case FaultKind::Duplicate:
            random.Duplicate = p;
            break;
        case FaultKind::Answer:
            break;
        }
        return {};
    });
    // Sums the whole struct, including probabilities set before this call; the small margin
    // forgives rounding in sums such as ten tenths.
    if (error.empty() && random.NoReply + random.Refuse + random.NoAck + random.Neither +
                                 random.Late + random.Corrupt + random.Duplicate >
                             1.0 + 1e-9)
        error = "the probabilities of the random faults add up to more than 1";
    return error;
}

// One uniform draw decides among all kinds by walking their probabilities as adjacent slices of
// 0..1. With NoReply 0.1 and Refuse 0.2, a draw of 0.25 misses the first slice, becomes 0.15 and
// falls in the second: Refuse. Reordering the table changes which faults a given seed produces.
Fault DrawFault(const RandomFaults& random, std::mt19937_64& rng) {
    const std::array<std::pair<FaultKind, double>, 7> table{{
        {FaultKind::NoReply, random.NoReply},
        {FaultKind::Refuse, random.Refuse},
        {FaultKind::NoAck, random.NoAck},
        {FaultKind::Neither, random.Neither},
        {FaultKind::Late, random.Late},
        {FaultKind::Corrupt, random.Corrupt},
        {FaultKind::Duplicate, random.Duplicate},
    }};
    double u = std::uniform_real_distribution<double>(0.0, 1.0)(rng);
    for (const auto& [kind, p] : table) {
        if (u < p)
            return Fault{kind, kind == FaultKind::Late        ? random.LateMs
                               : kind == FaultKind::Duplicate ? random.DuplicateMs
                                                              : 0};
        u -= p;
    }
    // The draw lay beyond all the slices, so a default Fault is returned.
    return {};
}

} // namespace sim
