#pragma once
// The common ground of the adapter's tests: a Qt application, a temporary registry
// with one pseudo-terminal in it standing for the USB adapter, and the adapter
// itself, opened the way the main window opens it.
#include "AdapterPeer.h"
#include "D2xx.h"
#include "LinkInspector.h"
#include "uEventLog.h"
#include "uTypes.h"

#include <QCoreApplication>
#include <QEvent>
#include <QObject>

#include <gtest/gtest.h>

#include <dirent.h>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

struct TReport {
    uint8_t Code;
    std::string Text; // UTF-8
    bool operator==(const TReport&) const = default;
};

inline void PrintTo(const TReport& R, std::ostream* Os) {
    *Os << int(R.Code) << " \"" << R.Text << '"';
}

// The status reports of the adapter's event log, oldest first; message entries left out.
inline std::vector<TReport> Reports(TAdapter& Adapter) {
    std::vector<TReport> Out;
    for (int32_t i = 0; i < Inside(Adapter).EventLog->Count(); ++i) {
        const TLogData E = Inside(Adapter).EventLog->Entry(i);
        if (E.Text.Length > 0)
            Out.push_back({E.Command, Utf8FromAnsi(E.GetText())});
    }
    return Out;
}

inline TReport Status(uint8_t Code) {
    return {Code, Utf8FromAnsi(StatusTexts[Code])};
}

// The threads of this process, by id.
inline std::set<int> ThreadIds() {
    std::set<int> Ids;
    if (DIR* D = opendir("/proc/self/task")) {
        while (dirent* E = readdir(D))
            if (E->d_name[0] != '.')
                Ids.insert(std::atoi(E->d_name));
        closedir(D);
    }
    return Ids;
}

// Counts the messages posted to any object of the main thread as they are delivered
// (the hidden window's messages are the only ones of a user type in these tests).
class TPostCounter : public QObject {
public:
    TPostCounter() { QCoreApplication::instance()->installEventFilter(this); }
    ~TPostCounter() override { QCoreApplication::instance()->removeEventFilter(this); }
    int Count = 0;

protected:
    bool eventFilter(QObject*, QEvent* E) override {
        if (E->type() >= QEvent::User)
            ++Count;
        return false;
    }
};

// The messages waiting in the adapter's ring, oldest first.
inline std::vector<TLanMsg> RingContents(TAdapter& Adapter) {
    std::vector<TLanMsg> Out;
    TMsgList& Ring = *Inside(Adapter).RxRing;
    for (int32_t i = Ring.ReadIndex.load(); i != Ring.WriteIndex.load(); Ring.Advance(i))
        Out.push_back(Ring.Item(i));
    return Out;
}

// Whether two messages carry the same fields and the same data bytes (as many as
// DataLen says, at most 14).
inline bool SameMessage(const TLanMsg& A, const TLanMsg& B) {
    if (A.SrcAddr != B.SrcAddr || A.DstAddr != B.DstAddr || A.Command != B.Command ||
        A.IsReply != B.IsReply || A.WantsReply != B.WantsReply || A.DataLen != B.DataLen)
        return false;
    const int N = std::min<int>(A.DataLen, LanMaxData);
    return std::equal(A.Data.begin(), A.Data.begin() + N, B.Data.begin());
}

class AdapterFixture : public ::testing::Test {
protected:
    void SetUp() override {
        EnsureQtApp();
        LastCmd7Byte = 0; // as at program start
        Peer = std::make_unique<TPtyPeer>(Registry);
        Adapter = std::make_unique<TAdapter>();
    }
    void TearDown() override {
        Adapter.reset();
        Peer.reset();
        QCoreApplication::processEvents(); // nothing may be left for a destroyed window
    }
    // As the main window does it: the description, which opens the adapter.
    void OpenAdapter() {
        Adapter->SetDescription(AnsiFromUtf8(AdapterName));
        ASSERT_TRUE(Inside(*Adapter).Found) << "the adapter did not open: " << LastOpenErrorText();
    }
    // Returns once the receive thread has read everything the peer wrote so far and
    // every message it posted has been delivered: an acknowledgement written last is
    // seen only after the bytes before it, and the posts go before the sentinel's.
    void WaitReceiverCaughtUp() {
        Inside(*Adapter).AckEvent->Reset();
        Peer->Write(AckWire());
        ASSERT_TRUE(WaitUntil([&] { return Inside(*Adapter).AckEvent->IsSet(); }, 60000));
        DeliverEventsPostedSoFar();
    }

    TPrivateRegistry Registry;
    std::unique_ptr<TPtyPeer> Peer;
    std::unique_ptr<TAdapter> Adapter;
};
