// The request transaction: one frame, a reply awaited, one retry, a report per failure.
#include "AdapterFixture.h"

#include <array>
#include <chrono>
#include <stdexcept>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t TimeoutMs = 100; // what the programming run passes
constexpr uint8_t Program = 83;

using TReplyData = std::array<uint8_t, LanMaxData>;

TReplyData DataOf(Bytes Head) {
    TReplyData Out{};
    std::copy(Head.begin(), Head.end(), Out.begin());
    return Out;
}

// What the adapter does with one frame of the request.
struct Answer {
    enum Kind { Ack, AckAndReply, AckAndBareEvent, ReplyThenAck, ReplyWithoutAck } What = Ack;
    TLanMsg Reply{};
};

Answer JustAck() {
    return {};
}
Answer Reply(TLanMsg Msg) {
    return {Answer::AckAndReply, Msg};
}
Answer BareEvent() {
    return {Answer::AckAndBareEvent, {}};
}
// A reply framed before the frame's acknowledgement: a stray, or an adapter that holds
// its acknowledgement back.
Answer ReplyBeforeAck(TLanMsg Msg) {
    return {Answer::ReplyThenAck, Msg};
}
// The acknowledgement is lost; the frame went out and was answered.
Answer ReplyButNoAck(TLanMsg Msg) {
    return {Answer::ReplyWithoutAck, Msg};
}

Bytes Joined(Bytes First, const Bytes& Second) {
    First.insert(First.end(), Second.begin(), Second.end());
    return First;
}

TReport NoAnswer(const char* Node) {
    return {0, std::string(Node) + " не отвечает на запрос"};
}

} // namespace

struct RequestRow {
    const char* Name;
    uint8_t Dst;
    Bytes Data;
    std::vector<Answer> Answers;  // by frame, first attempt first
    size_t MessageBytes;          // of each frame's payload
    std::vector<TReport> Reports; // after the open's
    bool Awaiting;
    TReplyData ReplyData;
    TExchange Outcome;
};

void PrintTo(const RequestRow& Row, std::ostream* Os) {
    *Os << Row.Name;
}

class RequestTest : public AdapterFixture, public ::testing::WithParamInterface<RequestRow> {};

TEST_P(RequestTest, OutcomeOfOneRequest) {
    const RequestRow& Row = GetParam();
    OpenAdapter();
    TAdapter* A = Adapter.get();
    Peer->SetResponder([&Row, A](const Bytes&, size_t Index) {
        if (Index >= Row.Answers.size())
            return AckWire();
        const Answer& Ans = Row.Answers[Index];
        if (Ans.What == Answer::AckAndReply) {
            Bytes Out = AckWire();
            const Bytes R = NetInWire(Ans.Reply);
            Out.insert(Out.end(), R.begin(), R.end());
            return Out;
        }
        if (Ans.What == Answer::ReplyThenAck)
            return Joined(NetInWire(Ans.Reply), AckWire());
        if (Ans.What == Answer::ReplyWithoutAck)
            return NetInWire(Ans.Reply);
        if (Ans.What == Answer::AckAndBareEvent)
            Inside(*A).ReplyEvent->Set(); // woken with nothing handed over
        return AckWire();
    });

    TReplyData Got;
    Got.fill(0xAA);
    const auto Start = Clock::now();
    const TExchange Outcome =
        Adapter->Request(1, Row.Dst, Program, static_cast<uint8_t>(Row.Data.size()),
                         Row.Data.data(), Got.data(), TimeoutMs);
    const auto Took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start);

    const std::vector<Bytes> Frames = Peer->Frames();
    ASSERT_EQ(Frames.size(), Row.Answers.size());
    for (const Bytes& F : Frames) {
        const auto P = ParseWire(F);
        ASSERT_TRUE(P);
        EXPECT_EQ(P->Type, FrameNetOut);
        EXPECT_EQ(P->Payload.size(), Row.MessageBytes);
    }
    std::vector<TReport> Expected{Status(10)};
    Expected.insert(Expected.end(), Row.Reports.begin(), Row.Reports.end());
    EXPECT_EQ(Reports(*Adapter), Expected);
    EXPECT_EQ(Inside(*Adapter).AwaitingReply, Row.Awaiting);
    EXPECT_EQ(Got, Row.ReplyData);
    EXPECT_EQ(Outcome, Row.Outcome);
    const bool Woken = std::any_of(Row.Answers.begin(), Row.Answers.end(),
                                   [](const Answer& A) { return A.What != Answer::Ack; });
    if (!Woken) {
        EXPECT_GE(Took.count(), 2 * TimeoutMs) << "two full waits";
    }
}

const TLanMsg GoodReply = MakeMsg(3, 1, Program, {8, 0x11, 0x22}, false, true);

INSTANTIATE_TEST_SUITE_P(
    Transactions, RequestTest,
    ::testing::Values(RequestRow{"ReplyInTheFirstAttempt",
                                 3,
                                 Bytes(10, 0x5C),
                                 {Reply(GoodReply)},
                                 13,
                                 {},
                                 false,
                                 DataOf({8, 0x11, 0x22}),
                                 TExchange::Replied},
                      RequestRow{"NoReplyAtAll",
                                 3,
                                 Bytes(10, 0x5C),
                                 {JustAck(), JustAck()},
                                 13,
                                 {NoAnswer("GSM")},
                                 true,
                                 TReplyData{},
                                 TExchange::NoReply},
                      RequestRow{"ReplyOnlyToTheSecondAttempt",
                                 3,
                                 Bytes(10, 0x5C),
                                 {JustAck(), Reply(GoodReply)},
                                 13,
                                 {},
                                 false,
                                 DataOf({8, 0x11, 0x22}),
                                 TExchange::ReplyOfAnyAttempt},
                      // The frame is taken (acknowledged) after the reply came, and then
                      // lost: the reply was another frame's, and answers neither attempt.
                      RequestRow{"AReplyBeforeTheFramesAcknowledgementAnswersNothing",
                                 3,
                                 Bytes(10, 0x5C),
                                 {ReplyBeforeAck(GoodReply), JustAck()},
                                 13,
                                 {NoAnswer("GSM")},
                                 true,
                                 TReplyData{},
                                 TExchange::NoReply},
                      // Nothing says that a reply before an acknowledgement that never
                      // comes is not the frame's: once the 500 ms for it are over, it answers.
                      RequestRow{"AReplyWhoseFrameIsNeverAcknowledgedStillAnswers",
                                 3,
                                 Bytes(10, 0x5C),
                                 {ReplyButNoAck(GoodReply)},
                                 13,
                                 {},
                                 false,
                                 DataOf({8, 0x11, 0x22}),
                                 TExchange::Replied},
                      RequestRow{"BroadcastDestination",
                                 0,
                                 {0x01, 0x02},
                                 {JustAck(), JustAck()},
                                 4,
                                 {NoAnswer("")},
                                 true,
                                 TReplyData{},
                                 TExchange::NoReply},
                      RequestRow{"BroadcastRefusedByTheEncoderStillGoesOut",
                                 0,
                                 {0x01, 0x02, 0x03},
                                 {JustAck(), JustAck()},
                                 5,
                                 {Status(6), NoAnswer("")},
                                 true,
                                 TReplyData{},
                                 TExchange::NoReply},
                      // The largest broadcast the encoding buffer holds: refused by the
                      // encoder, sent as it left the buffer, 17 bytes.
                      RequestRow{"FifteenBytesToBroadcastStillGoOut",
                                 0,
                                 Bytes(15, 0x5C),
                                 {JustAck(), JustAck()},
                                 17,
                                 {Status(6), NoAnswer("")},
                                 true,
                                 TReplyData{},
                                 TExchange::NoReply},
                      RequestRow{"WokenWithoutAReplyTwice",
                                 3,
                                 {0x01},
                                 {BareEvent(), BareEvent()},
                                 4,
                                 {Status(3), NoAnswer("GSM")},
                                 false,
                                 TReplyData{},
                                 TExchange::NoReply},
                      RequestRow{"WokenWithoutAReplyThenAReply",
                                 3,
                                 {0x01},
                                 {BareEvent(), Reply(GoodReply)},
                                 4,
                                 {Status(3)},
                                 false,
                                 DataOf({8, 0x11, 0x22}),
                                 TExchange::ReplyOfAnyAttempt},
                      RequestRow{"AnswerFromAnotherNodeIsNoReply",
                                 3,
                                 {0x01},
                                 {Reply(MakeMsg(4, 1, Program, {8}, false, true)), JustAck()},
                                 4,
                                 {NoAnswer("GSM")},
                                 true,
                                 TReplyData{},
                                 TExchange::NoReply},
                      // Until a reply that itself asked for one has been handed over, the pending
                      // request's WantsReply is clear, so a reply without its reply flag matches.
                      RequestRow{"ReplyFlagNotNeededAtFirst",
                                 3,
                                 {0x01},
                                 {Reply(MakeMsg(3, 1, Program, {0x42}, false, false))},
                                 4,
                                 {},
                                 false,
                                 DataOf({0x42}),
                                 TExchange::Replied}),
    [](const auto& Info) { return std::string(Info.param.Name); });

using RequestCases = AdapterFixture;

TEST_F(RequestCases, WithoutTheAdapterNothingHappens) {
    // The adapter is not opened: the pty is there, but nobody looked for it.
    Inside(*Adapter).AwaitingReply = true;
    TReplyData Got;
    Got.fill(0xAA);
    const uint8_t Data[3] = {1, 2, 3};
    Adapter->Request(1, 3, 90, 3, Data, Got.data(), TimeoutMs);
    EXPECT_TRUE(Inside(*Adapter).AwaitingReply);
    Inside(*Adapter).AwaitingReply = false;
    Adapter->Request(1, 3, 90, 3, Data, Got.data(), TimeoutMs);
    EXPECT_FALSE(Inside(*Adapter).AwaitingReply);
    EXPECT_EQ(Got, [] {
        TReplyData D;
        D.fill(0xAA);
        return D;
    }());
    EXPECT_EQ(Inside(*Adapter).EventLog->Count(), 0);
    EXPECT_EQ(Peer->ProgramDescriptors(), 0);
    EXPECT_TRUE(Peer->Frames().empty());
}

TEST_F(RequestCases, AShortReplyLeavesTheEarlierReplysLaterBytes) {
    OpenAdapter();
    // The frame's index, not a counter of the test's: the peer's thread calls this, and
    // nothing of the test's stack may be written from there.
    Peer->SetResponder([](const Bytes&, size_t Index) {
        const Bytes Data = Index == 0 ? Bytes{1, 2, 3, 4, 5} : Bytes{9};
        Bytes Out = AckWire();
        const Bytes R = NetInWire(MakeMsg(3, 1, Program, Data, false, true));
        Out.insert(Out.end(), R.begin(), R.end());
        return Out;
    });
    TReplyData Got{};
    const uint8_t Data[1] = {0};
    Adapter->Request(1, 3, Program, 1, Data, Got.data(), TimeoutMs);
    EXPECT_EQ(Got, DataOf({1, 2, 3, 4, 5}));
    Adapter->Request(1, 3, Program, 1, Data, Got.data(), TimeoutMs);
    EXPECT_EQ(Got, DataOf({9, 2, 3, 4, 5}));
}

TEST_F(RequestCases, ALateReplyIsAbsorbedAndNeverQueued) {
    OpenAdapter();
    int Previews = 0;
    Adapter->SetOnPreview([&](TAdapter*, TLanMsg&, bool&) { ++Previews; });
    TReplyData Got{};
    const uint8_t Data[1] = {0};
    Adapter->Request(1, 3, Program, 1, Data, Got.data(), TimeoutMs);
    ASSERT_TRUE(Inside(*Adapter).AwaitingReply);

    Peer->Write(NetInWire(MakeMsg(3, 1, Program, {0x77, 0x66}, false, true)));
    // The event is the hand-over's last step: the receive thread may still be between
    // clearing AwaitingReply and setting it.
    ASSERT_TRUE(WaitUntil([&] { return Inside(*Adapter).ReplyEvent->IsSet(); }, 3000, true));
    EXPECT_FALSE(Inside(*Adapter).AwaitingReply);
    EXPECT_TRUE(Inside(*Adapter).ReplyReceived);
    EXPECT_EQ(Inside(*Adapter).PendingRequest->Data[0], 0x77);
    EXPECT_TRUE(Inside(*Adapter).RxRing->IsEmpty());
    // Handed over, it was never queued nor posted: what the dispatch has now is all it gets.
    QCoreApplication::processEvents();
    EXPECT_EQ(Previews, 0);
    EXPECT_EQ(Got, TReplyData{}) << "the finished call's data stay zero";
    EXPECT_EQ(Adapter->Counters().LateReplies, 1) << "counted to the attempt it answered";

    // The next request arms afresh: the absorbed reply does not answer it.
    Peer->Silence();
    Inside(*Adapter).ArmRequest(1, 3, Program);
    EXPECT_FALSE(Inside(*Adapter).ReplyEvent->IsSet());
    EXPECT_FALSE(Inside(*Adapter).ReplyReceived);
    EXPECT_TRUE(Inside(*Adapter).AwaitingReply);
}

// More data than the 17-byte encoding buffer holds would have the frame read past it.
TEST_F(RequestCases, MoreDataThanAMessageHoldsIsRefusedAndNothingIsSent) {
    struct Row {
        uint8_t Dst;
        uint8_t DataLen;
    };
    const Row Rows[] = {{3, 15}, {0, 16}, {3, 255}, {0, 255}, {31, 253}};
    OpenAdapter();
    const Bytes Data(255, 0x5C);
    for (const Row& R : Rows) {
        SCOPED_TRACE(testing::Message()
                     << "to " << int(R.Dst) << ", " << int(R.DataLen) << " bytes");
        Inside(*Adapter).EventLog->ClearAll();
        Inside(*Adapter).AwaitingReply = false;
        TReplyData Got;
        Got.fill(0xAA);
        Adapter->Request(1, R.Dst, Program, R.DataLen, Data.data(), Got.data(), TimeoutMs);
        EXPECT_EQ(Reports(*Adapter), std::vector<TReport>{Status(6)});
        EXPECT_FALSE(Inside(*Adapter).AwaitingReply) << "nothing was armed";
        EXPECT_EQ(Got[0], 0xAA) << "the caller's reply area is left alone";
    }
    // A frame sent now comes to the peer after any that went before it: it must come alone.
    Adapter->Send(1, 2, 1, false, true);
    ASSERT_TRUE(Peer->WaitFrames(1, 3000));
    const std::vector<Bytes> Frames = Peer->Frames();
    ASSERT_EQ(Frames.size(), 1u) << "a refused request sent something";
    EXPECT_EQ(ParseWire(Frames[0])->Payload.size(), 3u) << "the automatic answer's frame";
    EXPECT_TRUE(Inside(*Adapter).Found);
}

// SendFrame reports its failures instead of throwing; a sender that throws anyway
// costs the attempt and, in the last one, a transmission report.
class TThrowingAdapter : public TAdapter {
public:
    void SendFrame(uint8_t, uint8_t, const uint8_t*) override {
        ++Calls;
        throw std::runtime_error("write failed");
    }
    int Calls = 0;
};

TEST(RequestThrowing, AThrowingSenderIsReportedInTheLastAttempt) {
    EnsureQtApp();
    TPrivateRegistry Registry;
    TPtyPeer Peer(Registry);
    TThrowingAdapter A;
    A.SetDescription(AdapterName);
    ASSERT_TRUE(Inside(A).Found);
    TReplyData Got{};
    const uint8_t Data[1] = {0};
    A.Request(1, 3, Program, 1, Data, Got.data(), TimeoutMs);
    EXPECT_EQ(A.Calls, 2);
    EXPECT_EQ(Reports(A), (std::vector<TReport>{Status(10), Status(1), NoAnswer("GSM")}));
    EXPECT_TRUE(Inside(A).AwaitingReply);
}

// The account of owed replies, as the link keeps it between requests: an attempt whose
// wait ran out is still owed its reply until its horizon is over, whatever replies come
// meanwhile (one may be a copy of another), so another message goes out only then; the
// same message again (a resend) goes at once.
TEST_F(RequestCases, AnotherMessageWaitsUntilEveryHorizonIsOverAResendGoesAtOnce) {
    OpenAdapter();
    const uint8_t Block0[2] = {0x00, 0x00};
    const uint8_t Block8[2] = {0x08, 0x00};
    TReplyData Got{};
    ASSERT_EQ(Adapter->Request(1, 3, Program, 2, Block0, Got.data(), TimeoutMs),
              TExchange::NoReply);
    // The last attempt's wait ends TimeoutMs after its frame, so no sooner than that
    // after this.
    const auto LastWaitEndsAfter = Clock::now() + std::chrono::milliseconds(TimeoutMs);
    ASSERT_EQ(Adapter->Request(1, 3, Program, 2, Block0, Got.data(), TimeoutMs),
              TExchange::NoReply);
    EXPECT_EQ(Adapter->Counters().OwedWaits, 0) << "a resend waits for nothing";

    // Two replies after their waits: counted, and not taken for the ends of any horizon.
    const Bytes Accepted = NetInWire(MakeMsg(3, 1, Program, {8}, false, true));
    Peer->Write(Accepted);
    Peer->Write(Accepted);
    ASSERT_TRUE(WaitUntil([&] { return Adapter->Counters().LateReplies == 2; }, 3000));

    // The next block: its reply comes at once, but its frame goes only once the last
    // attempt's horizon is over. A lower bound on the steady clock: a loaded machine only
    // makes it later.
    Peer->SetResponder([Accepted](const Bytes&, size_t) {
        Bytes Out = AckWire();
        Out.insert(Out.end(), Accepted.begin(), Accepted.end());
        return Out;
    });
    EXPECT_EQ(Adapter->Request(1, 3, Program, 2, Block8, Got.data(), TimeoutMs),
              TExchange::Replied);
    EXPECT_GE(Clock::now() - LastWaitEndsAfter, std::chrono::milliseconds(TReplyLedger::HorizonMs));
    EXPECT_EQ(Adapter->Counters().OwedWaits, 1);
    EXPECT_EQ(Adapter->Counters().UnownedReplies, 0);
}

// The run's case: block 0 is answered; a copy of its acceptance comes after block 8's
// frame was written and before the adapter acknowledged it, and block 8's frame is then
// lost on the bus (acknowledged, never answered). The copy must not pass for block 8's
// answer: the module never wrote block 8.
TEST_F(RequestCases, AStrayAcceptanceBeforeTheNextBlocksAcknowledgementDoesNotAnswerIt) {
    OpenAdapter();
    const Bytes Accepted = NetInWire(MakeMsg(3, 1, Program, {8}, false, true));
    Peer->SetResponder([Accepted](const Bytes&, size_t Index) {
        switch (Index) {
        case 0:
            return Joined(AckWire(), Accepted); // block 0: taken and answered
        case 1:
            return Joined(Accepted, AckWire()); // block 8: the copy, then the acknowledgement
        default:
            return AckWire(); // block 8 again: lost again
        }
    });
    const uint8_t Block0[2] = {0x00, 0x00};
    const uint8_t Block8[2] = {0x08, 0x00};
    TReplyData Got{};
    ASSERT_EQ(Adapter->Request(1, 3, Program, 2, Block0, Got.data(), TimeoutMs),
              TExchange::Replied);
    Got.fill(0xAA);
    EXPECT_EQ(Adapter->Request(1, 3, Program, 2, Block8, Got.data(), TimeoutMs),
              TExchange::NoReply);
    EXPECT_EQ(Got, TReplyData{});
    EXPECT_EQ(Peer->Frames().size(), 3u) << "block 8 went twice";
    EXPECT_EQ(Adapter->Counters().EarlyReplies, 1);
}

// An adapter whose replies come before its acknowledgements as a rule: after two
// acknowledged attempts in a row answered before their acknowledgements, the link takes
// that for the adapter's order and its replies as they come; a reply after its
// acknowledgement brings the usual rule back.
TEST_F(RequestCases, RepliesBeforeAcknowledgementsCountOnlyOnceTheyAreTheAdaptersOrder) {
    OpenAdapter();
    // Every frame answered, the reply and the acknowledgement in one write.
    const auto Answers = [&](bool ReplyFirst) {
        Peer->SetResponder([ReplyFirst](const Bytes&, size_t) {
            const Bytes Reply = NetInWire(MakeMsg(3, 1, Program, {8}, false, true));
            return ReplyFirst ? Joined(Reply, AckWire()) : Joined(AckWire(), Reply);
        });
    };
    const uint8_t Block[2] = {0x00, 0x00};
    TReplyData Got{};
    const auto Ask = [&] {
        return Adapter->Request(1, 3, Program, 2, Block, Got.data(), TimeoutMs);
    };

    Answers(true);
    EXPECT_EQ(Ask(), TExchange::NoReply) << "the first two such replies are dropped";
    EXPECT_EQ(Adapter->Counters().EarlyReplies, 2);
    // Answered, though not as their own: the dropped attempts are owed their replies still.
    EXPECT_TRUE(Answered(Ask())) << "the adapter's order now";
    EXPECT_TRUE(Answered(Ask()));

    Answers(false);
    EXPECT_TRUE(Answered(Ask())) << "answered after its acknowledgement";
    Answers(true);
    EXPECT_EQ(Ask(), TExchange::NoReply) << "the usual rule again";
    EXPECT_EQ(Adapter->Counters().EarlyReplies, 4);
}
