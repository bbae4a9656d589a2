/*
 * Checks a simulated ADSL line whose state at a given millisecond is worked out from a seeded
 * profile, a timing and a few inputs. The fixture holds those parts and its At helper hands them
 * to LineAt, so a test names a moment instead of waiting for it. Some tests probe the times at
 * which the line, and after it a PPPoA session, moves on to its next state. Others change the
 * settings or the USB host between calls and compare counters and test codes. The last two need no
 * fixture and check the timing and the profile alone.
 */
#include "sim/line_model.h"

#include <gtest/gtest.h>

namespace qbxsim {
namespace {

ModemConfig WithCredentials(std::string user, std::string password) {
  ModemConfig config = ModemConfig::Factory();
  config.ppp_username = std::move(user);
  config.ppp_password = std::move(password);
  return config;
}

class LineModel : public testing::Test {
 protected:
  // config_ goes in by address and usb_ as it is at the time of the call, so a test may change
  // either one and the next snapshot follows.
  LineSnapshot At(std::uint64_t ms, bool pppoa = false) const {
    return LineAt(profile_, timing_, LineInputs{&config_, pppoa, usb_}, ms);
  }

  LineProfile profile_ = LineProfile::FromSeed(7);
  LineTiming timing_ = LineTiming::ForConnect(1000);
  ModemConfig config_ = WithCredentials("alice", "secret");
  bool usb_ = false;
};

TEST_F(LineModel, GoesIdleConnectingConnectedAsTimePasses) {
  ASSERT_LT(timing_.idle_ms, timing_.connect_ms);
  struct Step {
    std::uint64_t ms;
    AdslState state;
  };
  // Each limit is tried one millisecond before and exactly on it: idle_ms itself is already
  // connecting, connect_ms itself already connected.
  const Step steps[] = {
      {0, AdslState::kIdle},
      {timing_.idle_ms - 1, AdslState::kIdle},
      {timing_.idle_ms, AdslState::kConnecting},
      {timing_.connect_ms - 1, AdslState::kConnecting},
      {timing_.connect_ms, AdslState::kConnected},
      {timing_.connect_ms + 3600000, AdslState::kConnected},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.ms);
    EXPECT_EQ(At(step.ms).adsl, step.state);
  }
}

TEST_F(LineModel, FiguresAreLinkDownUntilConnectedThenTheProfiles) {
  const LineSnapshot training = At(timing_.connect_ms - 1);
  EXPECT_EQ(training.line_mode, 0);  // "Link-Down"
  EXPECT_EQ(training.downstream_kbps, 0u);
  EXPECT_EQ(training.adsl_rx_packets, 0u);
  EXPECT_EQ(training.atm_rx_cells, 0u);

  const LineSnapshot up = At(timing_.connect_ms);
  EXPECT_EQ(up.line_mode, profile_.line_mode);
  EXPECT_GE(up.line_mode, 1);
  EXPECT_LE(up.line_mode, 3);
  EXPECT_EQ(up.data_path, profile_.data_path);
  EXPECT_EQ(up.downstream_kbps, profile_.downstream_kbps);
  EXPECT_GT(up.downstream_kbps, up.upstream_kbps);
  EXPECT_EQ(up.down_snr_margin_db, profile_.down_snr_margin_db);
}

TEST_F(LineModel, CountersGrowWhileConnectedAndNeverGoBack) {
  LineSnapshot previous = At(timing_.connect_ms);
  // 240 samples, half a second apart, each against the one before it. Equal is allowed, since a
  // slow counter may stand still for a step.
  for (std::uint64_t ms = timing_.connect_ms + 500; ms <= timing_.connect_ms + 120000; ms += 500) {
    SCOPED_TRACE(ms);
    const LineSnapshot now = At(ms);
    EXPECT_GE(now.adsl_rx_packets, previous.adsl_rx_packets);
    EXPECT_GE(now.adsl_tx_packets, previous.adsl_tx_packets);
    EXPECT_GE(now.atm_rx_cells, previous.atm_rx_cells);
    EXPECT_GE(now.aal5_tx_packets, previous.aal5_tx_packets);
    EXPECT_GE(now.adsl_fec, previous.adsl_fec);
    EXPECT_GE(now.ethernet_rx_packets, previous.ethernet_rx_packets);
    EXPECT_GE(now.channel_rx_packets[0], previous.channel_rx_packets[0]);
    previous = now;
  }
  // Two minutes of showtime moved real traffic.
  EXPECT_GT(previous.adsl_rx_packets, 1000u);
  // A packet fills at least one ATM cell and a larger one fills several, so the cells must
  // outnumber the packets.
  EXPECT_GT(previous.atm_rx_cells, previous.aal5_rx_packets);
  EXPECT_EQ(previous.aal5_rx_packets, previous.adsl_rx_packets);
  EXPECT_GT(previous.adsl_fec, 0u);
  // Everything the line received went out on the Ethernet side.
  EXPECT_GE(previous.ethernet_tx_packets, previous.adsl_rx_packets);
}

TEST_F(LineModel, ChannelCountersSplitTheLinesTraffic) {
  config_.channels[3] = AtmChannel{8, 35, kEncapsulationVcMux};
  const LineSnapshot s = At(timing_.connect_ms + 60000);
  std::uint64_t rx = 0;
  // The shares must add up exactly, so a split that rounds down still has to give the remainder to
  // some channel.
  for (int i = 0; i < kChannelCount; ++i) rx += s.channel_rx_packets[i];
  EXPECT_EQ(rx, s.adsl_rx_packets);
  EXPECT_GT(s.channel_rx_packets[0], s.channel_rx_packets[3]);
  EXPECT_GT(s.channel_rx_packets[3], 0u);
  EXPECT_EQ(s.channel_rx_packets[1], 0u);  // not configured
}

TEST_F(LineModel, UsbCountsOnlyWithAHostAttached) {
  const std::uint64_t later = timing_.connect_ms + 60000;
  EXPECT_FALSE(At(later).usb_connected);
  EXPECT_EQ(At(later).usb_rx_packets, 0u);
  usb_ = true;
  EXPECT_TRUE(At(later).usb_connected);
  EXPECT_GT(At(later).usb_rx_packets, 0u);
}

// Line tests as (sync, OAM, authentication) in their variables' codes.
TEST_F(LineModel, LineTestsFollowTheLineChannelsAndCredentials) {
  struct Case {
    const char* what;
    bool connected;
    ModemConfig config;
    std::uint8_t sync, oam, auth;
  };
  ModemConfig no_channels = WithCredentials("alice", "secret");
  no_channels.channels[0] = AtmChannel{};
  const Case cases[] = {
      {"line training", false, WithCredentials("alice", "secret"), 2, 1, 1},
      {"all good", true, WithCredentials("alice", "secret"), 1, 0, 0},
      {"no user name", true, WithCredentials("", "secret"), 1, 0, 1},
      {"no password", true, WithCredentials("alice", ""), 1, 0, 1},
      {"no channel to ping on", true, no_channels, 1, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    config_ = c.config;
    const LineSnapshot s = At(c.connected ? timing_.connect_ms + 10 : 0);
    EXPECT_EQ(s.sync_test, c.sync);
    EXPECT_EQ(s.oam_test, c.oam);
    EXPECT_EQ(s.auth_test, c.auth);
  }
}

TEST_F(LineModel, PppoaSessionGoesThroughItsPhasesToConnected) {
  // With a phase of zero length the checks at up and up + phase would ask for two states at one
  // moment.
  ASSERT_GT(timing_.ppp_phase_ms, 0u);
  const std::uint64_t up = timing_.connect_ms;
  const std::uint64_t phase = timing_.ppp_phase_ms;
  EXPECT_EQ(At(0, true).auth_test, 2);  // "PPPoA" whatever the line does
  EXPECT_EQ(At(0, true).isp, IspState::kDisconnect);
  EXPECT_EQ(At(up, true).isp, IspState::kLcp);
  EXPECT_EQ(At(up + phase, true).isp, IspState::kAuthen);
  EXPECT_EQ(At(up + 2 * phase, true).isp, IspState::kNcp);
  EXPECT_EQ(At(up + 3 * phase, true).isp, IspState::kConnected);
  EXPECT_EQ(At(up + 100 * phase, true).isp, IspState::kConnected);
  EXPECT_EQ(At(up + 100 * phase, true).auth_test, 2);
}

TEST_F(LineModel, PppoaWithARefusedAccountNeverConnects) {
  config_ = WithCredentials("alice", "");
  // Half a phase per step, so a state that lasts a full phase cannot slip between two samples. The
  // phase must be at least 2 ms, or the step would be zero.
  for (std::uint64_t ms = timing_.connect_ms; ms < timing_.connect_ms + 50 * timing_.ppp_phase_ms;
       ms += timing_.ppp_phase_ms / 2) {
    SCOPED_TRACE(ms);
    const IspState state = At(ms, true).isp;
    EXPECT_NE(state, IspState::kConnected);
    EXPECT_NE(state, IspState::kNcp);
  }
  // An accepted account reaches NCP two phases after the line came up; a refused one is back to
  // disconnected by then.
  EXPECT_EQ(At(timing_.connect_ms + 2 * timing_.ppp_phase_ms, true).isp, IspState::kDisconnect);
}

TEST(LineTiming, ConnectAtOnceWhenAskedForZero) {
  const LineTiming timing = LineTiming::ForConnect(0);
  const ModemConfig config = WithCredentials("a", "b");
  // The snapshot is for time 0, so with this timing neither line training nor the PPP phases may
  // take any time.
  const LineSnapshot s =
      LineAt(LineProfile::FromSeed(1), timing, LineInputs{&config, true, false}, 0);
  EXPECT_EQ(s.adsl, AdslState::kConnected);
  EXPECT_EQ(s.isp, IspState::kConnected);
}

TEST(LineProfile, SameSeedSameProfileAndPlausibleFigures) {
  bool any_difference = false;
  const LineProfile first = LineProfile::FromSeed(0);
  for (std::uint64_t seed = 0; seed < 200; ++seed) {
    SCOPED_TRACE(seed);
    const LineProfile a = LineProfile::FromSeed(seed);
    const LineProfile b = LineProfile::FromSeed(seed);
    EXPECT_EQ(a.downstream_kbps, b.downstream_kbps);
    EXPECT_EQ(a.down_attenuation_db, b.down_attenuation_db);
    EXPECT_GE(a.line_mode, 1);
    EXPECT_LE(a.line_mode, 3);
    EXPECT_TRUE(a.data_path == 1 || a.data_path == 2);
    // ADSL rates go in steps of 32 kbit/s, and both limits are whole steps: 254 * 32 = 8128 and 26
    // * 32 = 832.
    EXPECT_LE(a.downstream_kbps, 8128u);
    EXPECT_LE(a.upstream_kbps, 832u);
    EXPECT_GT(a.downstream_kbps, a.upstream_kbps);
    EXPECT_EQ(a.downstream_kbps % 32, 0u);
    EXPECT_GE(a.down_snr_margin_db, 6);
    // Seed 0 is compared with itself on the first pass; one differing rate among the other 199
    // seeds shows that the seed is used.
    any_difference = any_difference || a.downstream_kbps != first.downstream_kbps;
  }
  EXPECT_TRUE(any_difference);
}

}  // namespace
}  // namespace qbxsim
