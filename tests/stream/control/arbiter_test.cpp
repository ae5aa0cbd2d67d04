/*
 * Tests a control arbiter that decides which participant holds control of a shared session and
 * which encoded messages go to whom. Most tests build an arbiter with Make and run a table of
 * Steps through RunSteps. Each Step wraps one arbiter call in an Action closure, gives it a fresh
 * ArbiterOutput, turns the produced messages back into short text lines with Describe, and
 * compares those lines and the arbiter's controller field with the row. Controller 0 stands for
 * the host throughout. The other tests call the arbiter directly and check its queued requests,
 * its host lock, the output summary fields and the participant records.
 */
#include "stream/control/arbiter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "stream/launch/launch_params.h"
#include "stream/control/peer_control.h"

namespace kx::stream {
namespace {

using Lines = std::vector<std::string>;

// Set into requestTimeoutUs by Make; RequestsExpire shows a request made at 100 surviving a tick
// at 1099 and refused by a tick at exactly 100 + kTimeout = 1100.
constexpr int64_t kTimeout = 1000;
// Set into pointerIntervalUs: a first move at 1000 goes out at once, while moves at 1050 to 1099
// are held until a tick at 1100.
constexpr int64_t kInterval = 100;

// One message as "<to>: <what>", decoded back from its bytes, so a table
// row states exactly what went to whom.
std::string Describe(const ArbiterMessage& m) {
  const std::string to = std::to_string(m.id) + ": ";
  const uint8_t* d = m.bytes.data();
  const size_t n = m.bytes.size();
  // The decoders are tried in this order and the first one that accepts the bytes names the line,
  // so each kind must be rejected by the decoders tried before it.
  if (ParticipantList l; DecodeParticipantList(d, n, l)) {
    std::string s = to + "list " + std::to_string(l.controller) + " [";
    for (size_t i = 0; i < l.entries.size(); ++i) s += (i ? "," : "") + std::to_string(l.entries[i].id);
    // A list addressed to one id but carrying another recipient gets a marker, so the table row no
    // longer matches.
    if (l.recipient != static_cast<uint32_t>(m.id)) s += " wrong recipient";
    return s + "]";
  }
  if (ControlRequested r; DecodeControlRequested(d, n, r)) {
    return to + "requested " + std::to_string(r.id) + " " + r.label;
  }
  if (ControlRefused r; DecodeControlRefused(d, n, r)) {
    // The refused message carries the id being refused; a mismatch with the address is marked the
    // same way.
    return to + "refused" + (r.id == static_cast<uint32_t>(m.id) ? "" : " wrong id");
  }
  if (ControlChanged c; DecodeControlChanged(d, n, c)) {
    return to + "changed " + std::to_string(c.controller) + " " +
           ControlReasonName(c.reason);
  }
  if (PointerList p; DecodePointerList(d, n, p)) {
    std::string s = to + "pointers [";
    for (size_t i = 0; i < p.pointers.size(); ++i) {
      const PeerPointer& e = p.pointers[i];
      // Entries are joined with spaces as id@x,y, with "h" added for a hidden pointer, so a hidden
      // pointer 2 at 0,0 reads "2@0,0h".
      s += (i ? " " : "") + std::to_string(e.id) + "@" + std::to_string(e.x) + "," +
           std::to_string(e.y) + (e.visible ? "" : "h");
    }
    return s + "]";
  }
  // Bytes that no decoder accepts still produce a line, so the comparison fails visibly instead of
  // dropping the message.
  return to + "undecodable";
}

// One line per message in output order, so every table also checks the order in which messages
// were sent.
Lines Describe(const ArbiterOutput& out) {
  Lines lines;
  for (const ArbiterMessage& m : out.messages) lines.push_back(Describe(m));
  return lines;
}

// Casting through decltype lets tables pass plain ints whatever width the x and y fields have.
Msg36 Pointer(int x, int y, bool visible = true) {
  Msg36 p;
  p.x = static_cast<decltype(p.x)>(x);
  p.y = static_cast<decltype(p.y)>(y);
  p.visible = visible;
  return p;
}

using Action = std::function<void(ControlArbiter&, ArbiterOutput&)>;

struct Step {
  const char* what;
  Action act;
  Lines messages;
  int32_t controller;  // the arbiter's after the step
};

// Leads 1, 3 and 4 ("A", "C", "D") and watch 2 ("B"), added but not joined.
ControlArbiter Make(uint8_t leaderLeft = 0) {
  ControlArbiter a;
  // Policy 0 hands control to the host when the controller leaves; kLeaderLeftNext hands it to the
  // first waiting lead, as ControllerLeavesUnderEachPolicy shows.
  a.leaderLeft = leaderLeft;
  a.requestTimeoutUs = kTimeout;
  a.pointerIntervalUs = kInterval;
  // The fourth argument is the context that ParticipantBookkeeping reads back; added participants
  // stay unconnected until participantJoined.
  EXPECT_TRUE(a.addParticipant(1, "A", kParticipantLead, 0));
  EXPECT_TRUE(a.addParticipant(2, "B", kParticipantWatch, 0));
  EXPECT_TRUE(a.addParticipant(3, "C", kParticipantLead, 0));
  EXPECT_TRUE(a.addParticipant(4, "D", kParticipantLead, 0));
  return a;
}

Action Join(int32_t id, int64_t now = 0) {
  // Arguments are captured by value because the closure runs later inside RunSteps, after the
  // helper has returned.
  return [=](ControlArbiter& a, ArbiterOutput& o) { a.participantJoined(id, 0, now, o); };
}
Action Ask(int32_t id, int64_t now = 0) {
  return [=](ControlArbiter& a, ArbiterOutput& o) { a.requestControl(id, now, o); };
}
Action Pass(int32_t from, int32_t to) {
  return [=](ControlArbiter& a, ArbiterOutput& o) { a.passControl(from, to, o); };
}
Action Deny(int32_t from, int32_t to) {
  return [=](ControlArbiter& a, ArbiterOutput& o) { a.denyRequest(from, to, o); };
}
Action Leave(int32_t id, int64_t now = 0) {
  return [=](ControlArbiter& a, ArbiterOutput& o) { a.removeParticipant(id, now, o); };
}
// expireRequests both refuses requests past the time-out and flushes held pointer positions, so
// one Tick covers both.
Action Tick(int64_t now) {
  return [=](ControlArbiter& a, ArbiterOutput& o) { a.expireRequests(now, o); };
}
Action Move(int32_t id, int x, int y, int64_t now, bool visible = true) {
  return [=](ControlArbiter& a, ArbiterOutput& o) {
    a.updatePointer(id, Pointer(x, y, visible), now, o);
  };
}
Action HostTakes() {
  return [](ControlArbiter& a, ArbiterOutput& o) { a.hostTakes(o); };
}
Action Admin(int32_t id, bool expected) {
  // The check on adminSet's result runs inside the step, so a row asserts both whether the call
  // was accepted and what it sent.
  return [=](ControlArbiter& a, ArbiterOutput& o) { EXPECT_EQ(a.adminSet(id, o), expected); };
}

void RunSteps(ControlArbiter& a, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    // A fresh output for each step is needed because the arbiter only appends to it; a shared one
    // would carry earlier lines into later rows.
    ArbiterOutput out;
    s.act(a, out);
    EXPECT_EQ(Describe(out), s.messages) << s.what;
    EXPECT_EQ(a.controller, s.controller) << s.what;
  }
}

TEST(ControlArbiter, JoinsAndLeaves) {
  ControlArbiter a = Make();
  RunSteps(a, {
      {"a watch joins: listed, does not take control", Join(2), {"2: list 0 [2]"}, 0},
      {"the first lead takes control on joining", Join(1),
       {"1: list 0 [1,2]", "2: list 0 [1,2]", "1: changed 1 joined", "2: changed 1 joined"}, 1},
      {"a second join does nothing", Join(1), {}, 1},
      {"another lead joins under a controller", Join(3),
       {"1: list 1 [1,2,3]", "2: list 1 [1,2,3]", "3: list 1 [1,2,3]"}, 1},
      {"an unknown id joins", Join(9), {}, 1},
      {"an unconnected participant leaves silently", Leave(4, 400), {}, 1},
      {"a connected non-controller leaves; the others learn its pointer is gone", Leave(2, 500),
       {"1: list 1 [1,3]", "3: list 1 [1,3]", "1: pointers []", "3: pointers []"}, 1},
      {"the controller leaves, policy host; pointers wait for the interval", Leave(1, 550),
       {"3: list 1 [3]", "3: changed 0 leaderLeft"}, 0},
      {"an absent id leaves", Leave(1), {}, 0},
  });
  // Only 3 is still connected: 4 never joined, and 2 and 1 have left.
  EXPECT_EQ(a.connectedCount(), 1u);
}

TEST(ControlArbiter, RequestsPassesAndDenials) {
  ControlArbiter a = Make();
  // Joining in id order lets 1, the first lead, take control; 2 is a watch and never takes it.
  for (int32_t id : {1, 2, 3, 4}) {
    ArbiterOutput ignored;
    a.participantJoined(id, 0, 0, ignored);
  }
  ASSERT_EQ(a.controller, 1);
  RunSteps(a, {
      {"a lead asks the controller", Ask(3, 10), {"1: requested 3 C"}, 1},
      {"asking again adds nothing", Ask(3, 20), {}, 1},
      {"the controller asking does nothing", Ask(1), {}, 1},
      {"a watch is refused at once", Ask(2), {"2: refused"}, 1},
      {"a second lead waits", Ask(4, 30), {"1: requested 4 D"}, 1},
      {"a non-controller cannot pass", Pass(3, 4), {}, 1},
      {"no pass to a watch", Pass(1, 2), {}, 1},
      {"no pass to an absent id", Pass(1, 9), {}, 1},
      {"a non-controller cannot deny", Deny(3, 4), {}, 1},
      {"the controller cannot deny itself", Deny(1, 1), {}, 1},
      {"the controller denies a waiting lead", Deny(1, 4), {"4: refused"}, 1},
      {"a second denial finds nothing", Deny(1, 4), {}, 1},
      {"passing to a lead that asked: requested", Pass(1, 3),
       {"1: changed 3 requested", "2: changed 3 requested", "3: changed 3 requested",
        "4: changed 3 requested"},
       3},
      {"passing to a lead that did not ask: offered", Pass(3, 4),
       {"1: changed 4 offered", "2: changed 4 offered", "3: changed 4 offered",
        "4: changed 4 offered"},
       4},
      {"passing to oneself announces again", Pass(4, 4),
       {"1: changed 4 offered", "2: changed 4 offered", "3: changed 4 offered",
        "4: changed 4 offered"},
       4},
      {"passing to the host", Pass(4, 0),
       {"1: changed 0 offered", "2: changed 0 offered", "3: changed 0 offered",
        "4: changed 0 offered"},
       0},
      {"with the host free a lead's request takes control", Ask(1),
       {"1: changed 1 requested", "2: changed 1 requested", "3: changed 1 requested",
        "4: changed 1 requested"},
       1},
  });
  EXPECT_TRUE(a.requests.empty()) << "a pass consumes the new controller's request";
}

TEST(ControlArbiter, RequestsExpire) {
  ControlArbiter a = Make();
  for (int32_t id : {1, 3, 4}) {
    ArbiterOutput ignored;
    a.participantJoined(id, 0, 0, ignored);
  }
  // Only 1, 3 and 4 join here, so the requests reach the controller 1 and expiry is judged from
  // each request's own time.
  RunSteps(a, {
      {"first request", Ask(3, 100), {"1: requested 3 C"}, 1},
      {"second request", Ask(4, 200), {"1: requested 4 D"}, 1},
      {"not yet old enough", Tick(100 + kTimeout - 1), {}, 1},
      {"the oldest expires exactly at the time-out", Tick(100 + kTimeout), {"3: refused"}, 1},
      {"the next one later", Tick(200 + kTimeout), {"4: refused"}, 1},
      {"3 asks again", Ask(3, 5000), {"1: requested 3 C"}, 1},
      {"3 leaves before expiry", Leave(3, 5001),
       {"1: list 1 [1,4]", "4: list 1 [1,4]", "1: pointers []", "4: pointers []"}, 1},
      {"its request went with it", Tick(5000 + kTimeout), {}, 1},
  });
}

TEST(ControlArbiter, HostLockAndAdmin) {
  ControlArbiter a = Make();
  RunSteps(a, {
      {"the host takes with nobody connected", HostTakes(), {}, 0},
      {"a lead joining a locked host does not take control", Join(1), {"1: list 0 [1]"}, 0},
      {"host takes while it already controls: announced anyway", HostTakes(),
       {"1: changed 0 hostTook"}, 0},
      {"a lead's request is refused at once", Ask(1), {"1: refused"}, 0},
      {"admin cannot hand control to a watch", Admin(2, false), {}, 0},
      {"nor to an absent id", Admin(9, false), {}, 0},
      {"nor to an unconnected lead", Admin(3, false), {}, 0},
      {"admin hands control to a lead", Admin(1, true), {"1: changed 1 admin"}, 1},
      {"admin to the current controller says nothing", Admin(1, true), {}, 1},
      {"3 joins", Join(3), {"1: list 1 [1,3]", "3: list 1 [1,3]"}, 1},
      {"3 asks", Ask(3, 0), {"1: requested 3 C"}, 1},
      {"admin locks to the host, refusing the waiting", Admin(0, true),
       {"3: refused", "1: changed 0 admin", "3: changed 0 admin"}, 0},
      {"admin to the host again still announces", Admin(0, true),
       {"1: changed 0 admin", "3: changed 0 admin"}, 0},
      {"still locked", Ask(3), {"3: refused"}, 0},
  });
  EXPECT_TRUE(a.hostLocked);
  // 3 joined earlier in the table, so adminSet accepts it and clears the lock set when admin
  // handed control to the host.
  ArbiterOutput out;
  a.adminSet(3, out);
  EXPECT_FALSE(a.hostLocked) << "giving control to a participant unlocks";
}

TEST(ControlArbiter, HostTakesRefusesWaitersInQueueOrder) {
  ControlArbiter a = Make();
  for (int32_t id : {1, 3, 4}) {
    ArbiterOutput ignored;
    a.participantJoined(id, 0, 0, ignored);
  }
  // Waiters are refused in the order they asked, 4 before 3, not by id, while the change notices
  // go to connected ids in ascending order.
  RunSteps(a, {
      {"4 asks", Ask(4), {"1: requested 4 D"}, 1},
      {"3 asks", Ask(3), {"1: requested 3 C"}, 1},
      {"host takes", HostTakes(),
       {"4: refused", "3: refused", "1: changed 0 hostTook", "3: changed 0 hostTook",
        "4: changed 0 hostTook"},
       0},
  });
  EXPECT_TRUE(a.requests.empty());
}

TEST(ControlArbiter, ControllerLeavesUnderEachPolicy) {
  const auto joinAllAndQueue = [](ControlArbiter& a) {
    ArbiterOutput ignored;
    for (int32_t id : {1, 2, 3, 4}) a.participantJoined(id, 0, 0, ignored);
    // Two requests are queued, 4 first at 10 and then 3 at 20, so policy next picks 4.
    a.requestControl(4, 10, ignored);
    a.requestControl(3, 20, ignored);
  };
  ControlArbiter next = Make(kLeaderLeftNext);
  joinAllAndQueue(next);
  RunSteps(next, {{"policy next: the first waiting lead takes over", Leave(1),
              {"2: list 1 [2,3,4]", "3: list 1 [2,3,4]", "4: list 1 [2,3,4]",
               "2: changed 4 leaderLeft", "3: changed 4 leaderLeft", "4: changed 4 leaderLeft",
               "2: pointers []", "3: pointers []", "4: pointers []"},
              4}});
  // Taking over consumes only the new controller's request; the later one keeps its place.
  ASSERT_EQ(next.requests.size(), 1u);
  EXPECT_EQ(next.requests[0].id, 3) << "the other request stays queued";

  ControlArbiter host = Make(0);
  joinAllAndQueue(host);
  RunSteps(host, {{"policy host: the host takes over", Leave(1),
              {"2: list 1 [2,3,4]", "3: list 1 [2,3,4]", "4: list 1 [2,3,4]",
               "2: changed 0 leaderLeft", "3: changed 0 leaderLeft", "4: changed 0 leaderLeft",
               "2: pointers []", "3: pointers []", "4: pointers []"},
              0}});
  EXPECT_EQ(host.requests.size(), 2u) << "both requests stay queued";

  // Policy next, but the only waiter left first: the host takes over.
  ControlArbiter none = Make(kLeaderLeftNext);
  joinAllAndQueue(none);
  ArbiterOutput ignored;
  // Both waiters leave before the controller, so policy next finds an empty queue.
  none.removeParticipant(4, 30, ignored);
  none.removeParticipant(3, 30, ignored);
  RunSteps(none, {{"policy next without a waiter", Leave(1, 40),
              {"2: list 1 [2]", "2: changed 0 leaderLeft"}, 0}});
}

TEST(ControlArbiter, PointersAreMergedAndNeverEchoed) {
  ControlArbiter a = Make();
  // 2 is a watch, and 1 holds control, so its own pointer is dropped.
  for (int32_t id : {1, 2, 3}) {
    ArbiterOutput ignored;
    a.participantJoined(id, 0, 0, ignored);
  }
  RunSteps(a, {
      {"the controller's pointer is ignored", Move(1, 5, 5, 1000), {}, 1},
      {"an absent participant's too", Move(9, 5, 5, 1000), {}, 1},
      {"the first position goes out at once; own pointer never echoed", Move(2, 10, 20, 1000),
       {"1: pointers [2@10,20]", "2: pointers []", "3: pointers [2@10,20]"}, 1},
      {"within the interval: held", Move(2, 11, 21, 1050), {}, 1},
      {"another participant, still held", Move(3, 7, 8, 1080), {}, 1},
      {"and replaced", Move(2, 12, 22, 1099), {}, 1},
      {"the tick sends only the latest of each", Tick(1100),
       {"1: pointers [2@12,22 3@7,8]", "2: pointers [3@7,8]", "3: pointers [2@12,22]"}, 1},
      {"nothing new: the tick sends nothing", Tick(1300), {}, 1},
      {"a hidden pointer is sent", Move(2, 0, 0, 1400, false),
       {"1: pointers [2@0,0h 3@7,8]", "2: pointers [3@7,8]", "3: pointers [2@0,0h]"}, 1},
      {"3 moves: the hidden pointer is not sent again", Move(3, 9, 9, 1500),
       {"1: pointers [3@9,9]", "2: pointers [3@9,9]", "3: pointers []"}, 1},
      {"3 takes control: its pointer goes", Pass(1, 3),
       {"1: changed 3 offered", "2: changed 3 offered", "3: changed 3 offered"}, 3},
      {"the list no longer holds it", Move(1, 1, 2, 1600),
       {"1: pointers []", "2: pointers [1@1,2]", "3: pointers [1@1,2]"}, 3},
  });
}

TEST(ControlArbiter, LeaveOrdersListThenChangeThenPointers) {
  ControlArbiter a = Make(kLeaderLeftNext);
  ArbiterOutput ignored;
  for (int32_t id : {1, 3, 4}) a.participantJoined(id, 0, 0, ignored);
  a.requestControl(3, 0, ignored);
  a.updatePointer(4, Pointer(1, 1), 1000, ignored);  // flushed at once
  a.updatePointer(3, Pointer(2, 2), 1010, ignored);  // held
  // Leaving at 1200 flushes the held pointers after the list and the change; 3's held pointer is
  // gone because 3 now controls, so only 4@1,1 goes to 3.
  RunSteps(a, {{"the controller leaves with a pointer pending", Leave(1, 1200),
           {"3: list 1 [3,4]", "4: list 1 [3,4]", "3: changed 3 leaderLeft",
            "4: changed 3 leaderLeft", "3: pointers [4@1,1]", "4: pointers []"},
           3}});
}

TEST(ControlArbiter, OutputIsOnlyAppendedTo) {
  ControlArbiter a = Make();
  ArbiterOutput out;
  // The second argument is the relay flag, read back as viaRelay in ParticipantBookkeeping.
  a.participantJoined(1, 1, 0, out);
  a.participantJoined(2, 0, 0, out);
  a.requestControl(2, 0, out);
  // A pass from a non-controller adds no line and leaves the summary fields as they were.
  a.passControl(3, 1, out);  // does nothing, clears nothing
  EXPECT_EQ(Describe(out), (Lines{"1: list 0 [1]", "1: changed 1 joined", "1: list 1 [1,2]",
                                  "2: list 1 [1,2]", "2: refused"}));
  // The summary fields record the last change and every refused id across all calls made with this
  // output.
  EXPECT_TRUE(out.controlChanged);
  EXPECT_EQ(out.controller, 1);
  EXPECT_EQ(out.reason, ControlReason::Joined);
  EXPECT_EQ(out.refused, std::vector<int32_t>{2});

  // hostTakes overwrites the summary and adds two change notices, one for each connected
  // participant, taking the count from 5 to 7; 2 was already refused, so nobody waits.
  a.hostTakes(out);
  EXPECT_EQ(out.controller, 0);
  EXPECT_EQ(out.reason, ControlReason::HostTook);
  EXPECT_EQ(out.messages.size(), 7u);
}

TEST(ControlArbiter, ParticipantBookkeeping) {
  ControlArbiter a;
  // Id 0 is refused, matching its use for the host.
  EXPECT_FALSE(a.addParticipant(0, "zero", kParticipantLead, 0));
  for (int32_t id = 1; id <= 8; ++id) {
    EXPECT_TRUE(a.addParticipant(id, std::string(70, 'x'), kParticipantLead, 100 + id));
  }
  // Eight places are filled, so a ninth id is refused; a repeated id is refused as well.
  EXPECT_FALSE(a.addParticipant(9, "ninth", kParticipantLead, 0));
  EXPECT_FALSE(a.addParticipant(3, "again", kParticipantLead, 0));

  const Participant* p = a.findConst(3);
  ASSERT_NE(p, nullptr);
  // The 70-character label is stored cut to kMaxParticipantLabel.
  EXPECT_EQ(p->label.size(), kMaxParticipantLabel);
  EXPECT_EQ(p->context, 103u);
  EXPECT_FALSE(p->connected);
  EXPECT_EQ(a.find(9), nullptr);
  EXPECT_FALSE(a.isConnected(3));
  EXPECT_FALSE(a.isConnected(9));
  EXPECT_EQ(a.connectedCount(), 0u);

  ArbiterOutput out;
  a.participantJoined(3, 1, 555, out);
  EXPECT_TRUE(a.isConnected(3));
  EXPECT_EQ(a.find(3)->viaRelay, 1);
  EXPECT_EQ(a.find(3)->joinedUs, 555);
  EXPECT_EQ(a.connectedCount(), 1u);

  // The list carries each entry's role, relay flag and cut label.
  ParticipantList list;
  ASSERT_TRUE(DecodeParticipantList(out.messages[0].bytes.data(), out.messages[0].bytes.size(),
                                    list));
  ASSERT_EQ(list.entries.size(), 1u);
  EXPECT_EQ(list.entries[0].role, kParticipantLead);
  EXPECT_EQ(list.entries[0].viaRelay, 1);
  // The encoded list carries the label cut to 64 characters.
  EXPECT_EQ(list.entries[0].label, std::string(64, 'x'));

  a.removeParticipant(3, 0, out);
  // Removing 3 frees its place, so the id refused above now fits.
  EXPECT_TRUE(a.addParticipant(9, "ninth", kParticipantLead, 0)) << "a freed place is reusable";
}

}  // namespace
}  // namespace kx::stream
