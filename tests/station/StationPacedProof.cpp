// The station's four adapters with three modules each, against twins paced like the
// real adapter (115200 baud, the USB latency): twelve whole runs of a minute, three after
// one another on each adapter. A proof rather than a test for every build, for its time.
// No wait has a time bound of its own (see StationFixture.h).
#include "StationFixture.h"

using namespace stationtest;

TEST_F(Station, FourPacedTwinsThreeModulesEachAreEachProgrammedOnce) {
    FourAdaptersThreeModulesEach({"--pace"});
}
