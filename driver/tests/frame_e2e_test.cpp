// The FrameLink over the real UsbDevice on the emulated USB stack, with the
// simulated modem's USB function (sim/usb): frames handed to FrameLinkSend reach the modem whole
// and in order as cells; frames the modem sends reach the adapter whole and in order, bare or as
// cells, over bulk IN or isochronous IN. Randomised schedules (seeded faults, halts, suspend and
// resume, close at any moment) check that nothing is reordered or duplicated, that every lost frame
// on the send side is counted, and that everything is back and freed at close.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "driver/frame_link.h"
#include "sim/usb/modem_usb_function.h"

namespace {

using Bytes = std::vector<UCHAR>;
using sim_usb::kBulkOutEndpoint;
using sim_usb::kDataInEndpoint;
using sim_usb::ModemUsbFunction;
using sim_usb::ModemUsbOptions;

// ---- frames that carry their identity ------------------------------------------
// Bytes 0..3: the frame's number; the rest a pattern of number and position,
// so a frame can be recognised and checked whole from its bytes alone.
Bytes NumberedFrame(ULONG number, std::size_t length) {
  Bytes f(length);
  for (std::size_t i = 0; i < length; ++i) {
    f[i] = i < 4 ? static_cast<UCHAR>(number >> (8 * i))
                 : static_cast<UCHAR>(number * 7 + i * 3 + (i >> 8));
  }
  return f;
}

// The frame's number, or 0 when the bytes are not an intact numbered frame.
// Anything shorter than an Ethernet header is not a frame: four bytes that
// happen to be a number are a fragment.
ULONG FrameNumber(const Bytes& f) {
  if (f.size() < 14) return 0;
  const ULONG number = f[0] | (f[1] << 8) | (f[2] << 16) | (static_cast<ULONG>(f[3]) << 24);
  return f == NumberedFrame(number, f.size()) ? number : 0;
}

struct DecodedTransfer {
  Bytes frame;
  std::vector<UCHAR> sequences;
  bool well_formed = true;
};

DecodedTransfer DecodeCells(const UCHAR* data, std::size_t length) {
  DecodedTransfer d;
  if (length == 0 || length % 64 != 0) d.well_formed = false;
  for (std::size_t at = 0; at + 64 <= length; at += 64) {
    const UCHAR* cell = data + at;
    const std::size_t n = cell[0] == 0 ? 62 : cell[0];
    const bool last = at + 64 == length;
    if (n > 62 || (!last && cell[0] != 62)) d.well_formed = false;
    for (std::size_t k = 2 + std::min<std::size_t>(n, 62); k < 64; ++k) {
      if (cell[k] != 0) d.well_formed = false;
    }
    d.sequences.push_back(cell[1]);
    d.frame.insert(d.frame.end(), cell + 2, cell + 2 + std::min<std::size_t>(n, 62));
  }
  return d;
}

// ---- the rig: one link, its device, the scripted modem, a recording adapter ---
struct Rig;
Rig* g_rig = nullptr;

struct Rig {
  struct Status {
    ULONG state, rate1, rate2;
  };

  Rig(std::uint64_t seed, EmuFaultOptions faults, ModemUsbOptions options,
      int cpus = EmuDefaultCpuCount())
      : world(seed, faults, cpus),
        stack(world),
        modem(world, stack, options),
        release(options.release),
        iso(options.isochronous_in) {
    g_rig = this;
  }
  ~Rig() { g_rig = nullptr; }

  bool Create(USHORT rx_count, USHORT tx_count) {
    UCHAR mac[6] = {};
    link = FrameLinkCreate(this, &kAdapter, rx_count, tx_count, nullptr, stack.LowerDevice(),
                           RecordingOpen, mac, &usb);
    if (link == nullptr) return false;
    // The simulated modem's MAC string is 02AB34CD56EF.
    EXPECT_EQ(Bytes(mac, mac + 6), (Bytes{0x02, 0xAB, 0x34, 0xCD, 0x56, 0xEF}));
    power = UsbPowerCallbacks{this, nullptr, PowerComplete, Resumed};
    UsbSetPowerCallbacks(usb, &power);
    Run();
    return true;
  }

  void Run() { world.Scheduler().RunUntilIdle(); }
  void Advance(LONGLONG ms) {
    world.Scheduler().AdvanceBy(EmuMs(ms));
    Run();
  }

  // ---- the modem ---------------------------------------------------------------------
  // On the isochronous pipe the frame layer expects the release's format
  // too; the modem's packets then carry cells.
  void Offer(const Bytes& frame) {
    offered.push_back(FrameNumber(frame));
    offered_length[FrameNumber(frame)] = frame.size();
    if (!iso) {
      modem.SendFrame(frame);
    } else if (release == DEVICE_RELEASE_CELLS) {
      modem.SendIsochronousFrame(iso_encoder.Encode(frame));
    } else {
      modem.SendIsochronousFrame(frame);
    }
  }

  const std::vector<Bytes>& TakenByModem() const { return modem.FramesFromHost(); }

  // ---- sending -----------------------------------------------------------------------
  struct Sent {
    ULONG number;
    std::size_t length;
    ULONG result;
  };
  struct OwnedPacket {
    NDIS_PACKET packet{};
    NDIS_BUFFER buffers[2]{};
    Bytes bytes;
  };

  ULONG Send(std::size_t length) {
    const ULONG number = ++last_sent;
    auto p = std::make_unique<OwnedPacket>();
    p->bytes = NumberedFrame(number, length);
    EmuNdisPacketInit(&p->packet);
    // A 14-byte header buffer and the rest, as a protocol hands them down.
    const std::size_t head = std::min<std::size_t>(14, length);
    EmuNdisBufferInit(&p->buffers[0], p->bytes.data(), static_cast<ULONG>(head));
    EmuNdisChainBufferAtBack(&p->packet, &p->buffers[0]);
    if (length > head) {
      EmuNdisBufferInit(&p->buffers[1], p->bytes.data() + head, static_cast<ULONG>(length - head));
      EmuNdisChainBufferAtBack(&p->packet, &p->buffers[1]);
    }
    // A queued packet may be completed on another CPU before Send returns.
    pending[&p->packet] = number;
    const ULONG result = FrameLinkSend(link, &p->packet);
    sent.push_back({number, length, result});
    if (result == FRAME_SEND_COPIED) pending.erase(&p->packet);
    packets.push_back(std::move(p));
    return number;
  }

  // ---- power -----------------------------------------------------------------------------
  void Suspend() {
    FrameLinkPowerDown(link);
    const ULONG r = UsbSetPower(usb, USB_POWER_D3);
    suspended = true;
    d3_pending = r == USB_POWER_PENDING;
  }
  void Resume() {
    FrameLinkPowerUpBegin(link);
    const ULONG r = UsbSetPower(usb, USB_POWER_D0);
    d0_pending = r == USB_POWER_PENDING;
    if (r == USB_POWER_DONE) {
      FrameLinkPowerUpComplete(link, TRUE);
      suspended = false;
    }
  }

  FrameLinkStatistics Stats() {
    FrameLinkStatistics s;
    FrameLinkGetStatistics(link, &s);
    return s;
  }

  void ReturnHeld() {
    for (RxBuffer* b : held) FrameLinkReturnRxBuffer(link, b);
    held.clear();
  }

  void Close() {
    // A halting adapter hands every receive buffer straight back, including
    // those of frames that still arrive while the device closes.
    hold_rx = false;
    ReturnHeld();
    FrameLinkClose(link);
    EXPECT_TRUE(closed_device);
    link = nullptr;
    usb = nullptr;
    Run();
  }

  // ---- a CPU held up (an interrupt storm) inside a callback --------------------------
  enum class HoldAt { kNone, kStatus, kReceive };
  // The next call at `where` keeps its CPU busy for `ms` while the other
  // CPUs go on; holding is true meanwhile.
  void HoldCpuOnce(HoldAt where, LONGLONG ms) {
    hold_at = where;
    hold_ms = ms;
  }
  void MaybeHoldCpu(HoldAt where) {
    if (hold_at != where) return;
    hold_at = HoldAt::kNone;
    holding = true;
    KeStallExecutionProcessor(static_cast<ULONG>(hold_ms * 1000));
    holding = false;
  }
  // Drives the machine until the held call has begun.
  bool RunUntilHolding() {
    return world.Scheduler().RunUntil([this] { return holding; },
                                      world.Scheduler().Now() + EmuSeconds(10));
  }

  // ---- adapter and interposed device callbacks -------------------------------------
  static void StatusChanged(PVOID owner, ULONG state, ULONG rate1, ULONG rate2) {
    static_cast<Rig*>(owner)->statuses.push_back({state, rate1, rate2});
    static_cast<Rig*>(owner)->MaybeHoldCpu(HoldAt::kStatus);
  }
  static void Deliver(PVOID owner, RxBuffer* buffer) {
    Rig* rig = static_cast<Rig*>(owner);
    rig->delivered.emplace_back(buffer->Current, buffer->Current + buffer->Length);
    if (rig->hold_rx) {
      rig->held.push_back(buffer);
    } else {
      FrameLinkReturnRxBuffer(rig->link, buffer);
    }
  }
  static void SendComplete(PVOID owner, PNDIS_PACKET packet) {
    Rig* rig = static_cast<Rig*>(owner);
    auto it = rig->pending.find(packet);
    if (it == rig->pending.end()) {
      rig->problems.push_back("a packet completed that was not pending (or twice)");
      return;
    }
    rig->pending.erase(it);
  }
  static void PowerComplete(PVOID context, ULONG state, BOOLEAN ok) {
    Rig* rig = static_cast<Rig*>(context);
    if (state == USB_POWER_D3) rig->d3_pending = false;
    if (state == USB_POWER_D3 && ok && rig->resume_when_suspended) {
      // NDIS may send the D0 at once, on another CPU, while the worker that
      // completed the D3 is still on its way out.
      rig->resume_when_suspended = false;
      rig->Resume();
    }
    if (state == USB_POWER_D0) {
      rig->d0_pending = false;
      if (!ok) rig->resume_failed = true;
    }
  }
  static void Resumed(PVOID context) {
    Rig* rig = static_cast<Rig*>(context);
    FrameLinkPowerUpComplete(rig->link, TRUE);
    rig->suspended = false;
  }

  static BOOLEAN RecordingReceive(FrameLink* link, const UCHAR* data, ULONG length) {
    g_rig->MaybeHoldCpu(HoldAt::kReceive);
    const BOOLEAN taken = LinkReceive(link, data, length);
    ++(taken ? g_rig->receive_taken : g_rig->receive_refused);
    return taken;
  }
  static void RecordingSendDone(FrameLink* link, TxBuffer* buffer, PVOID argument, BOOLEAN failed) {
    ++g_rig->send_done_calls;
    if (failed) {
      const DecodedTransfer d = DecodeCells(buffer->Data, buffer->UsedLength);
      g_rig->failed_numbers.insert(FrameNumber(d.frame));
    }
    LinkSendDone(link, buffer, argument, failed);
  }
  // The device is opened as the link asks, with the two data callbacks
  // wrapped so the test sees every transfer's outcome.
  static ULONG RecordingOpen(const UsbOpenRecord* open, UsbAnswerRecord* answer) {
    EXPECT_EQ(open->Receive, &LinkReceive);
    EXPECT_EQ(open->SendDone, &LinkSendDone);
    UsbOpenRecord wrapped = *open;
    wrapped.Receive = RecordingReceive;
    wrapped.SendDone = RecordingSendDone;
    const ULONG result = UsbDeviceOpen(&wrapped, answer);
    if (result == USB_OPEN_OK) {
      EXPECT_EQ(answer->Close, &UsbDeviceClose);
      answer->Close = RecordingClose;
    }
    return result;
  }
  // The link's close has flushed and the device has ended its last
  // transfer: the counters are final, and the link is not freed yet.
  static void RecordingClose(UsbDevice* device) {
    UsbDeviceClose(device);
    FrameLinkGetStatistics(g_rig->link, &g_rig->final_stats);
    g_rig->closed_device = true;
  }

  static constexpr FrameLinkAdapterCalls kAdapter = {StatusChanged, Deliver, SendComplete};

  EmuWorld world;
  EmuUsbStack stack;
  ModemUsbFunction modem;
  USHORT release;
  bool iso;
  FrameLink* link = nullptr;
  UsbDevice* usb = nullptr;
  UsbPowerCallbacks power{};

  // modem
  sim_usb::CellEncoder iso_encoder;
  std::vector<ULONG> offered;
  std::map<ULONG, std::size_t> offered_length;

  // adapter
  std::vector<Status> statuses;
  std::vector<Bytes> delivered;
  std::vector<RxBuffer*> held;
  bool hold_rx = false;
  HoldAt hold_at = HoldAt::kNone;
  LONGLONG hold_ms = 0;
  bool holding = false;
  std::map<PNDIS_PACKET, ULONG> pending;
  std::vector<std::unique_ptr<OwnedPacket>> packets;
  std::vector<Sent> sent;
  ULONG last_sent = 0;
  bool suspended = false, d3_pending = false, d0_pending = false, resume_failed = false;
  bool resume_when_suspended = false;

  // device-side observations
  ULONG send_done_calls = 0, receive_taken = 0, receive_refused = 0;
  std::set<ULONG> failed_numbers;
  FrameLinkStatistics final_stats{};
  bool closed_device = false;
  std::vector<std::string> problems;
};

// Linked up: the first tick has passed.
std::unique_ptr<Rig> UpRig(ModemUsbOptions options, USHORT rx = 8, USHORT tx = 6) {
  auto rig = std::make_unique<Rig>(1, EmuFaultOptions::None(), options);
  EXPECT_TRUE(rig->Create(rx, tx));
  rig->Advance(LINK_TICK_PERIOD_MS);
  return rig;
}

ModemUsbOptions Shape(USHORT release, bool iso = false) {
  ModemUsbOptions options;
  options.release = release;
  options.isochronous_in = iso;
  return options;
}

// ---- deterministic paths ------------------------------------------------------

TEST(FrameEndToEnd, FirstTickReportsTheLinkUp) {
  Rig rig(1, EmuFaultOptions::None(), Shape(DEVICE_RELEASE_CELLS));
  ASSERT_TRUE(rig.Create(4, 4));
  rig.Advance(LINK_TICK_PERIOD_MS - 1);
  EXPECT_TRUE(rig.statuses.empty());
  rig.Advance(1);
  ASSERT_EQ(rig.statuses.size(), 1u);
  EXPECT_EQ(rig.statuses[0].state, 1u);
  rig.Advance(3 * LINK_TICK_PERIOD_MS);
  EXPECT_EQ(rig.statuses.size(), 1u) << "later ticks only poll the device";
  rig.Close();
  EXPECT_EQ(rig.world.EndOfTestReport(), "");
}

TEST(FrameEndToEnd, SentFramesReachTheModemWholeInOrderAsCells) {
  auto rig = UpRig(Shape(DEVICE_RELEASE_CELLS), 8, 4);
  // A burst larger than the pool: most packets wait and complete later.
  const std::size_t lengths[] = {60, 62, 63, 1514, 14, 590, 124, 1000, 61, 1513};
  for (int round = 0; round < 5; ++round) {
    for (std::size_t length : lengths) rig->Send(length);
  }
  rig->Run();
  const std::vector<Bytes>& taken = rig->TakenByModem();
  ASSERT_EQ(taken.size(), rig->sent.size());
  for (std::size_t i = 0; i < taken.size(); ++i) {
    EXPECT_EQ(FrameNumber(taken[i]), rig->sent[i].number) << "transfer " << i;
    EXPECT_EQ(taken[i].size(), rig->sent[i].length);
  }
  // The modem checks the cell format and the modulo-16 sequence running on
  // from frame to frame.
  EXPECT_TRUE(rig->modem.CellErrors().empty());
  EXPECT_EQ(rig->modem.SequenceErrors(), 0u);
  EXPECT_TRUE(rig->pending.empty()) << "every queued packet was completed";
  EXPECT_GT(std::count_if(rig->sent.begin(), rig->sent.end(),
                          [](const Rig::Sent& s) { return s.result == FRAME_SEND_QUEUED; }),
            0);
  const FrameLinkStatistics s = rig->Stats();
  EXPECT_EQ(s.FramesSent, taken.size());
  EXPECT_EQ(s.SendErrors, 0u);
  EXPECT_EQ(s.BytesSendDropped, 0u);
  rig->Close();
  EXPECT_EQ(rig->world.EndOfTestReport(), "");
}

// A speed notification before the first tick arrives while the device still
// counts as unconnected: it is reported as a down event, which drops what
// waits and keeps the link from sending until the tick reports it up.
TEST(FrameEndToEnd, SpeedNotificationBeforeTheFirstTickTakesTheLinkDown) {
  // Paced, so the bulk-out transfer is still on the bus when the
  // notification arrives.
  ModemUsbOptions options = Shape(DEVICE_RELEASE_CELLS);
  options.pace_full_speed = true;
  Rig rig(1, EmuFaultOptions::None(), options);
  ASSERT_TRUE(rig.Create(4, 2));
  const ULONG first = rig.Send(100);  // in flight
  rig.Send(200);                      // framed, dropped by the down event
  rig.Send(300);                      // waiting, completed by the down event
  rig.modem.SendConnectionSpeedChange(8128000, 832000);
  rig.Run();
  EXPECT_TRUE(rig.pending.empty());
  ASSERT_EQ(rig.statuses.size(), 1u);
  EXPECT_EQ(rig.statuses[0].state, 0u);
  EXPECT_EQ(rig.statuses[0].rate1, 8128000u);
  EXPECT_EQ(rig.statuses[0].rate2, 832000u);
  EXPECT_NE(rig.link->Flags & LINK_DISCONNECTED, 0u);

  rig.Send(400);
  rig.Advance(5);
  ASSERT_EQ(rig.TakenByModem().size(), 1u) << "a down link sends nothing new";
  EXPECT_EQ(FrameNumber(rig.TakenByModem()[0]), first);
  EXPECT_EQ(rig.Stats().BytesSendDropped, 200u + 300u + 400u);

  rig.Advance(LINK_TICK_PERIOD_MS);
  ASSERT_EQ(rig.statuses.size(), 2u);
  EXPECT_EQ(rig.statuses[1].state, 1u);
  EXPECT_EQ(rig.statuses[1].rate2, 832000u) << "the tick reports the last rates";
  EXPECT_EQ(rig.link->Flags & LINK_DISCONNECTED, 0u);
  const ULONG number = rig.Send(120);
  rig.Advance(5);
  ASSERT_EQ(rig.TakenByModem().size(), 2u);
  EXPECT_EQ(FrameNumber(rig.TakenByModem()[1]), number);
  EXPECT_EQ(rig.modem.SequenceErrors(), 0u) << "the dropped frame left no gap in the cell count";
  rig.Close();
  EXPECT_EQ(rig.world.EndOfTestReport(), "");
}

struct ReceiveShape {
  const char* name;
  USHORT release;
  bool iso;
};

class FrameEndToEndReceive : public testing::TestWithParam<ReceiveShape> {};

TEST_P(FrameEndToEndReceive, ModemFramesReachTheAdapterWholeAndInOrder) {
  auto rig = UpRig(Shape(GetParam().release, GetParam().iso));
  // Enough cells to wrap the receive sequence more than once.
  // The device assembles isochronous packets into at most 1514 bytes, so
  // as cells (64 bytes per 62) an isochronous frame is at most 23 cells.
  const std::size_t longest =
      GetParam().iso && GetParam().release == DEVICE_RELEASE_CELLS ? 23 * 62 : 1514;
  std::vector<ULONG> expected;
  for (ULONG n = 1; n <= 300; ++n) {
    const std::size_t length = 64 + (n * 37) % (longest - 64 + 1);
    rig->Offer(NumberedFrame(n, length));
    expected.push_back(n);
    if (n % 7 == 0) rig->Advance(5);
  }
  // Isochronous transfers move with the bus's 1 ms frames.
  for (int i = 0; i < 200 && rig->delivered.size() < expected.size(); ++i) rig->Advance(20);
  std::vector<ULONG> got;
  for (const Bytes& f : rig->delivered) got.push_back(FrameNumber(f));
  EXPECT_EQ(got, expected);
  const FrameLinkStatistics s = rig->Stats();
  EXPECT_EQ(s.FramesReceived, 300u);
  EXPECT_EQ(s.ReceiveDrops, 0u);
  rig->Close();
  EXPECT_EQ(rig->world.EndOfTestReport(), "");
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FrameEndToEndReceive,
    testing::Values(ReceiveShape{"bare_bulk", DEVICE_RELEASE_BARE_FRAMES, false},
                    ReceiveShape{"cells_bulk", DEVICE_RELEASE_CELLS, false},
                    ReceiveShape{"bare_iso", DEVICE_RELEASE_BARE_FRAMES, true},
                    ReceiveShape{"cells_iso", DEVICE_RELEASE_CELLS, true}),
    [](const testing::TestParamInfo<ReceiveShape>& info) { return std::string(info.param.name); });

TEST(FrameEndToEnd, SuspendDropsWhatWaitsAndResumeStartsTheSequencesAgain) {
  auto rig = UpRig(Shape(DEVICE_RELEASE_CELLS), 8, 2);
  for (int i = 0; i < 5; ++i) rig->Send(100);  // one in flight, one framed, three waiting
  rig->Suspend();
  EXPECT_TRUE(rig->pending.empty()) << "waiting packets are completed at D3";
  rig->Run();
  EXPECT_FALSE(rig->d3_pending);
  rig->Send(100);  // dropped while suspended
  rig->Resume();
  rig->Run();
  EXPECT_FALSE(rig->suspended);
  rig->Send(200);
  rig->Send(300);
  rig->Run();
  ASSERT_FALSE(rig->TakenByModem().empty());
  EXPECT_EQ(FrameNumber(rig->TakenByModem().back()), rig->last_sent);
  // Configured again at power-up, the modem expects cell 0 next: the
  // frames after resume must not count as sequence errors.
  EXPECT_EQ(rig->modem.SequenceErrors(), 0u);
  const FrameLinkStatistics s = rig->Stats();
  EXPECT_GT(s.BytesSendDropped, 0u);
  rig->Close();
  EXPECT_EQ(rig->world.EndOfTestReport(), "");
}

// ---- races and faults of a multiprocessor -------------------------------------

EmuFaultOptions SwitchOften() {
  EmuFaultOptions faults = EmuFaultOptions::None();
  faults.switch_ppm = 950000;
  return faults;
}

// Also holds an event's CPU up, for up to 100 ms at a time, at one kernel
// call in five: a tick or a DPC is caught in the middle while the other CPU
// goes on through waits.
EmuFaultOptions StallOften() {
  EmuFaultOptions faults = SwitchOften();
  faults.stall_ppm = 200000;
  faults.stall_max = EmuMs(100);
  return faults;
}

std::vector<ULONG> FrameNumbers(const std::vector<Bytes>& frames) {
  std::vector<ULONG> numbers;
  for (const Bytes& f : frames) numbers.push_back(FrameNumber(f));
  return numbers;
}

std::vector<ULONG> DeliveredNumbers(const Rig& rig) {
  return FrameNumbers(rig.delivered);
}

// Transfers the modem ends at once may complete inside IoCallDriver: a read
// resubmitted from its completion routine, the bulk-out transfer under the
// frame layer's TxLock. They are completions like any other.
TEST(FrameEndToEnd, TransfersCompletedInsideIoCallDriverAreNotTakenForRefusals) {
  for (const bool iso : {false, true}) {
    EmuFaultOptions faults = EmuFaultOptions::None();
    faults.inline_completion_ppm = 1000000;
    Rig rig(1, faults, Shape(DEVICE_RELEASE_CELLS, iso), 1);
    ASSERT_TRUE(rig.Create(8, 4));
    rig.Advance(LINK_TICK_PERIOD_MS);
    std::vector<ULONG> offered;
    std::map<ULONG, std::size_t> offered_length;
    for (ULONG n = 1; n <= 30; ++n) {
      rig.Offer(NumberedFrame(n, 100 + n * 7));
      offered.push_back(n);
      rig.Send(60 + n * 11);
      rig.Advance(5);
    }
    rig.Advance(100);
    EXPECT_EQ(DeliveredNumbers(rig), offered) << (iso ? "isochronous" : "bulk");
    const FrameLinkStatistics s = rig.Stats();
    EXPECT_EQ(s.FramesSent, 30u);
    EXPECT_EQ(s.SendErrors, 0u);
    EXPECT_EQ(rig.modem.PortResets(), 0) << "no recovery was needed";
    EXPECT_EQ(rig.modem.SequenceErrors(), 0u);
    rig.Close();
    EXPECT_EQ(rig.world.EndOfTestReport(), "");
  }
}

// Sends from two CPUs at once (NDIS on one, a completion handing a freed
// buffer to a waiting packet, or NDIS again, on the other): the frames are
// numbered into cells and queued in one hold of TxLock, so the modem sees
// every cell sequence unbroken and every frame whole, once.
TEST(FrameEndToEnd, TwoCpusSendingAtOnceKeepTheCellSequence) {
  for (std::uint64_t seed = 1; seed <= 30; ++seed) {
    Rig rig(seed, SwitchOften(), Shape(DEVICE_RELEASE_CELLS), 2);
    ASSERT_TRUE(rig.Create(8, 3));
    rig.Advance(LINK_TICK_PERIOD_MS);
    const EmuTime at = rig.world.Scheduler().Now() + EmuMs(1);
    for (int sender = 0; sender < 2; ++sender) {
      rig.world.Scheduler().ScheduleAt(
          at, DISPATCH_LEVEL,
          [&rig, sender] {
            for (ULONG n = 0; n < 6; ++n) rig.Send(60 + 37 * n + 500 * sender);
          },
          "sender");
    }
    rig.Advance(2);
    for (ULONG n = 0; n < 4; ++n) rig.Send(90 + 41 * n);
    rig.Advance(50);
    std::vector<ULONG> taken = FrameNumbers(rig.TakenByModem());
    std::sort(taken.begin(), taken.end());
    std::vector<ULONG> all(rig.last_sent);
    for (ULONG n = 1; n <= rig.last_sent; ++n) all[n - 1] = n;
    EXPECT_EQ(taken, all) << rig.world.ReproduceLine();
    EXPECT_EQ(rig.modem.SequenceErrors(), 0u) << rig.world.ReproduceLine();
    EXPECT_TRUE(rig.pending.empty()) << rig.world.ReproduceLine();
    rig.Close();
    ASSERT_EQ(rig.world.EndOfTestReport(), "");
  }
}

// A D0 that follows no D3 restarts nothing: the modem's cell counts go on,
// and so must the link's.
TEST(FrameEndToEnd, PowerUpWithoutASuspendKeepsTheCellNumbering) {
  auto rig = UpRig(Shape(DEVICE_RELEASE_CELLS));
  for (ULONG n = 1; n <= 3; ++n) {
    rig->Send(100);
    rig->Offer(NumberedFrame(n, 150));
  }
  rig->Advance(5);
  rig->Resume();
  rig->Advance(5);
  for (ULONG n = 4; n <= 6; ++n) {
    rig->Send(100);
    rig->Offer(NumberedFrame(n, 150));
  }
  rig->Advance(5);
  EXPECT_EQ(rig->modem.SequenceErrors(), 0u);
  EXPECT_EQ(DeliveredNumbers(*rig), (std::vector<ULONG>{1, 2, 3, 4, 5, 6}));
  rig->Close();
  EXPECT_EQ(rig->world.EndOfTestReport(), "");
}

// A D3 while recovery retries a port reset that keeps failing: the retries
// end, the suspend is carried out, and close returns.
TEST(FrameEndToEnd, SuspendDuringAnEndlessRecoveryEndsItAndCloseReturns) {
  Rig rig(1, EmuFaultOptions::None(), Shape(DEVICE_RELEASE_CELLS), 1);
  rig.world.SetTimeLimit(EmuSeconds(120));
  ASSERT_TRUE(rig.Create(8, 4));
  rig.Advance(LINK_TICK_PERIOD_MS);
  rig.stack.FailNextPortResets(1 << 30);
  rig.modem.StallNext(kDataInEndpoint, 1);
  rig.Offer(NumberedFrame(1, 100));
  // On one CPU the worker's retries run inside this advance: the D3 comes
  // as an event of its own while they go on.
  rig.world.Scheduler().ScheduleAt(
      rig.world.Scheduler().Now() + EmuMs(300), DISPATCH_LEVEL, [&rig] { rig.Suspend(); }, "D3");
  rig.Advance(1000);
  EXPECT_FALSE(rig.d3_pending) << "the suspend was carried out";
  rig.Close();
  EXPECT_EQ(rig.world.EndOfTestReport(), "");
}

// The D3 is answered and NDIS sends D0 at once: the worker that resumes
// may start on another CPU before the one that suspended is out.
TEST(FrameEndToEnd, ResumeAsSoonAsTheSuspendIsAnsweredLeavesOneWorker) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    Rig rig(seed, SwitchOften(), Shape(DEVICE_RELEASE_CELLS), 2);
    ASSERT_TRUE(rig.Create(8, 4));
    rig.Advance(LINK_TICK_PERIOD_MS);
    rig.resume_when_suspended = true;
    rig.Suspend();
    rig.Advance(200);
    ASSERT_FALSE(rig.d3_pending || rig.d0_pending || rig.suspended) << rig.world.ReproduceLine();
    rig.Send(100);
    rig.Offer(NumberedFrame(1, 120));
    rig.Advance(50);
    EXPECT_EQ(DeliveredNumbers(rig), std::vector<ULONG>{1}) << rig.world.ReproduceLine();
    rig.Close();
    ASSERT_EQ(rig.world.EndOfTestReport(), "");
  }
}

// A speed notification and the first tick at the same moment on two CPUs:
// whatever the order, the link ends up reported up.
TEST(FrameEndToEnd, ASpeedNotificationRacingTheFirstTickLeavesTheLinkUp) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    Rig rig(seed, SwitchOften(), Shape(DEVICE_RELEASE_CELLS), 2);
    ASSERT_TRUE(rig.Create(8, 4));
    const EmuTime tick = rig.world.Scheduler().Now() + EmuMs(LINK_TICK_PERIOD_MS);
    rig.world.Scheduler().ScheduleAt(
        tick, DISPATCH_LEVEL, [&rig] { rig.modem.SendConnectionSpeedChange(8128000, 832000); },
        "speed change");
    rig.Advance(LINK_TICK_PERIOD_MS + 5);
    ASSERT_FALSE(rig.statuses.empty());
    EXPECT_EQ(rig.statuses.back().state, 1u) << rig.world.ReproduceLine();
    EXPECT_EQ(rig.link->Flags & LINK_DISCONNECTED, 0u) << rig.world.ReproduceLine();
    rig.Close();
    ASSERT_EQ(rig.world.EndOfTestReport(), "");
  }
}

// Close while a tick is inside the device on the other CPU (also with the
// device suspended), and while the receive DPC hands frames over: nothing
// is freed under them.
TEST(FrameEndToEnd, CloseWaitsForATickAndADpcRunningOnTheOtherCpu) {
  for (std::uint64_t seed = 1; seed <= 60; ++seed) {
    Rig rig(seed, StallOften(), Shape(DEVICE_RELEASE_BARE_FRAMES), 2);
    ASSERT_TRUE(rig.Create(8, 4));
    const EmuTime created = rig.world.Scheduler().Now();
    rig.Advance(LINK_TICK_PERIOD_MS);
    // A suspended device has no worker left to wait for: close goes
    // straight on to free it.
    if (seed % 2 == 1) {
      rig.Suspend();
      rig.Advance(100);
    }
    rig.world.Scheduler().AdvanceTo(created + EmuMs(2 * LINK_TICK_PERIOD_MS) - 1);
    // Frames arriving as close begins keep the receive DPC busy meanwhile.
    for (ULONG n = 1; n <= 12; ++n) rig.Offer(NumberedFrame(n, 200));
    rig.world.Scheduler().RunSteps(1 + seed % 4);
    rig.Close();
    ASSERT_EQ(rig.world.EndOfTestReport(), "");
  }
}

// The first tick is inside the device (reporting the link up) when its CPU
// is held up; the receive DPC is in the middle of the ring when its CPU is.
// Close, or a suspend and then close, on the other CPU meanwhile must wait
// for them before it frees what they use.
TEST(FrameEndToEnd, StopsWaitForATickOrADpcHeldUpOnTheOtherCpu) {
  struct Case {
    Rig::HoldAt at;
    bool suspend_first;
  };
  const Case cases[] = {
      {Rig::HoldAt::kStatus, false}, {Rig::HoldAt::kReceive, false}, {Rig::HoldAt::kReceive, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "hold at " << static_cast<int>(c.at) << " suspend first " << c.suspend_first);
    Rig rig(1, EmuFaultOptions::None(), Shape(DEVICE_RELEASE_BARE_FRAMES), 2);
    ASSERT_TRUE(rig.Create(8, 4));
    rig.HoldCpuOnce(c.at, 2000);
    if (c.at == Rig::HoldAt::kReceive) {
      rig.Advance(LINK_TICK_PERIOD_MS);
      for (ULONG n = 1; n <= 3; ++n) rig.Offer(NumberedFrame(n, 200));
    }
    ASSERT_TRUE(rig.RunUntilHolding());
    if (c.suspend_first) {
      rig.Suspend();
      rig.Advance(3000);
      EXPECT_FALSE(rig.d3_pending);
    }
    rig.Close();
    EXPECT_FALSE(rig.holding);
    ASSERT_EQ(rig.world.EndOfTestReport(), "");
  }
}

// ---- randomised schedules ---------------------------------------------------------

// One seeded run; returns what went wrong (empty when nothing did).
// Completions arrive out of order through the seed's latencies; the modem
// still fills reads oldest first, as a host controller does, so the frame
// order the modem chose is the order the adapter must see.
std::string RandomRun(std::uint64_t seed) {
  EmuRandom choose(seed * 0x9E3779B97F4A7C15ull + 17);
  // A quarter of the runs receive on the isochronous pipe (bare frames), a
  // quarter receive cells on bulk IN, the rest bare frames on bulk IN.
  const auto kind = choose.Below(4);
  ModemUsbOptions shape =
      Shape(kind == 1 ? DEVICE_RELEASE_CELLS : DEVICE_RELEASE_BARE_FRAMES, kind == 0);
  Rig rig(seed, EmuFaultOptions::FromSeed(seed), shape);
  rig.world.SetFaultsEnabled(false);
  const USHORT tx = static_cast<USHORT>(1 + choose.Below(6));
  const USHORT rx = static_cast<USHORT>(1 + choose.Below(8));
  if (!rig.Create(rx, tx)) return "create failed without faults";
  rig.Advance(LINK_TICK_PERIOD_MS);
  rig.world.SetFaultsEnabled(true);

  // A run lasts seconds of virtual time. A wait inside the device layer
  // that never ends would otherwise spin for ever, kept busy by the link's
  // tick: past the limit the tick is stopped (again at every step, since a
  // tick on its way sets its timer once more), so the wait runs out of
  // events and returns, and the run is reported as stuck.
  bool stuck = false;
  const EmuTime limit = rig.world.Scheduler().Now() + EmuSeconds(600);
  rig.world.Scheduler().SetStepHook([&rig, &stuck, limit] {
    if (rig.link != nullptr && rig.world.Scheduler().Now() > limit) {
      stuck = true;
      BOOLEAN cancelled;
      NdisMCancelTimer(&rig.link->Tick, &cancelled);
    }
  });

  std::vector<std::string> problems;
  auto check_order = [&]() {
    ULONG previous = 0;
    for (const Bytes& f : rig.TakenByModem()) {
      const ULONG n = FrameNumber(f);
      if (n == 0) {
        problems.push_back("modem took a damaged frame");
      } else if (n <= previous) {
        problems.push_back("modem took frame " + std::to_string(n) + " after " +
                           std::to_string(previous));
      }
      previous = std::max(previous, n);
    }
    previous = 0;
    for (const Bytes& f : rig.delivered) {
      // A piece of a frame can look like a whole numbered one by chance;
      // only a number the modem sent, at the length it had, is a frame.
      ULONG n = FrameNumber(f);
      const auto sent = rig.offered_length.find(n);
      if (sent == rig.offered_length.end() || sent->second != f.size()) n = 0;
      if (n == 0 && shape.release == DEVICE_RELEASE_CELLS) {
        // Cells lost below the frame layer (a transfer the device dropped
        // on an error or a full ring) leave the modem's numbering ahead of
        // RxSequence; cells are then taken only where the two meet again,
        // which can make a partial frame. Order still holds for every
        // intact one.
        continue;
      }
      if (n == 0) {
        problems.push_back("adapter got a damaged frame");
      } else if (n <= previous) {
        problems.push_back("adapter got frame " + std::to_string(n) + " after " +
                           std::to_string(previous));
      }
      previous = std::max(previous, n);
    }
  };

  const int steps = 60 + static_cast<int>(choose.Below(240));
  ULONG offered = 0;
  for (int step = 0; step < steps && problems.empty() && !stuck; ++step) {
    const auto r = choose.Below(100);
    if (r < 35) {
      rig.Send(14 + choose.Below(1514 - 14 + 1));
    } else if (r < 65) {
      rig.Offer(NumberedFrame(++offered, 64 + choose.Below(1514 - 64 + 1)));
    } else if (r < 70) {
      rig.hold_rx = !rig.hold_rx;
      if (!rig.hold_rx) rig.ReturnHeld();
    } else if (r < 73) {
      rig.modem.StallNext(choose.Below(2) == 0 ? kBulkOutEndpoint : kDataInEndpoint, 1);
    } else if (r < 75) {
      if (!rig.suspended && !rig.d0_pending && !rig.resume_failed) rig.Suspend();
    } else if (r < 79) {
      if (rig.suspended && !rig.d3_pending && !rig.d0_pending && !rig.resume_failed) rig.Resume();
    } else {
      rig.Advance(static_cast<LONGLONG>(choose.Below(40)));
    }
    rig.Run();
    check_order();
  }
  // A close that finds a power transition under way waits for it, as Halt
  // does not run while NDIS has a set-power request pending.
  for (int i = 0; i < 100 && !stuck && (rig.d3_pending || rig.d0_pending); ++i) rig.Advance(50);
  if (stuck) {
    // Closing a device stuck this way would wait for ever too: give up here.
    rig.world.Scheduler().SetStepHook(nullptr);
    return "a wait in the device layer never ended (virtual time passed the run's limit); " +
           rig.world.ReproduceLine() + " (" + rig.world.Faults().Describe() + ")";
  }

  // Pools: every TxBuffer is free, framed and waiting, or in flight.
  FrameLink* link = rig.link;
  size_t tx_free = 0, ready = 0, carriers = 0, rx_free = 0;
  for (TxBuffer* b = link->TxFree; b != nullptr; b = b->Next) ++tx_free;
  for (LIST_ENTRY* e = link->ReadyQueue.Flink; e != &link->ReadyQueue; e = e->Flink) ++ready;
  for (LIST_ENTRY* e = link->CarrierFree.Flink; e != &link->CarrierFree; e = e->Flink) ++carriers;
  for (RxBuffer* b = link->RxFree; b != nullptr; b = b->Next) ++rx_free;
  if (tx_free + ready > tx || tx_free + ready + 1 < tx) problems.push_back("TxBuffers missing");
  if (carriers + ready != tx) problems.push_back("carriers missing");
  if (rx_free + rig.held.size() != rx) problems.push_back("RxBuffers missing");

  rig.Close();
  check_order();

  // Send side: every frame handed over reached the modem, failed in its
  // transfer, or was dropped and counted.
  std::set<ULONG> at_modem;
  for (const Bytes& f : rig.TakenByModem()) at_modem.insert(FrameNumber(f));
  ULONGLONG unaccounted_bytes = 0;
  for (const Rig::Sent& s : rig.sent) {
    if (at_modem.count(s.number) == 0 && rig.failed_numbers.count(s.number) == 0) {
      unaccounted_bytes += s.length;
    }
  }
  const FrameLinkStatistics& st = rig.final_stats;
  if (unaccounted_bytes != st.BytesSendDropped) {
    problems.push_back("frames lost unseen: " + std::to_string(unaccounted_bytes) +
                       " bytes missing, BytesSendDropped " + std::to_string(st.BytesSendDropped));
  }
  if (!rig.pending.empty()) problems.push_back("queued packets never completed");
  if (st.FramesSent + st.SendErrors != rig.send_done_calls) {
    problems.push_back("FramesSent + SendErrors differ from the transfers ended");
  }
  if (st.SendErrors != rig.failed_numbers.size()) problems.push_back("SendErrors miscounted");
  // Receive side: every transfer the device handed over was taken or
  // counted as refused, and every one taken was delivered.
  if (st.FramesReceived != rig.receive_taken) problems.push_back("FramesReceived miscounted");
  if (st.ReceiveDrops != rig.receive_refused) problems.push_back("ReceiveDrops miscounted");
  // A cell transfer whose cells are all out of sequence is taken and gives
  // an empty frame, which is not delivered; a bare one always has bytes.
  const bool all_delivered = rig.delivered.size() == rig.receive_taken;
  if (shape.release == DEVICE_RELEASE_CELLS ? rig.delivered.size() > rig.receive_taken
                                            : !all_delivered) {
    problems.push_back("taken frames not delivered");
  }
  ULONGLONG delivered_bytes = 0;
  for (const Bytes& f : rig.delivered) delivered_bytes += f.size();
  if (st.BytesReceived != delivered_bytes) problems.push_back("BytesReceived miscounted");
  for (const std::string& p : rig.problems) problems.push_back(p);

  const std::string report = rig.world.EndOfTestReport();
  if (!report.empty()) problems.push_back(report);

  std::string text;
  for (const std::string& p : problems) text += p + "\n";
  if (!text.empty()) {
    text += std::string(shape.isochronous_in ? "isochronous IN" : "bulk IN") +
            (shape.release == DEVICE_RELEASE_CELLS ? " (cells)" : " (bare frames)") + ", " +
            std::to_string(tx) + " TxBuffers, " + std::to_string(rx) + " RxBuffers; " +
            rig.world.ReproduceLine() + " (" + rig.world.Faults().Describe() + ")";
  }
  return text;
}

TEST(FrameEndToEnd, RandomisedSchedulesLoseNothingUncounted) {
  for (std::uint64_t seed : EmuSeedsFromEnvironment(100)) {
    const std::string problems = RandomRun(seed);
    ASSERT_EQ(problems, "") << "reproduce with seed=" << seed;
  }
}

}  // namespace
