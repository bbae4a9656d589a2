/*
 * Checks how a poll of the modem becomes the colours of the panel's lights. LightsFromPoll turns
 * nine polled strings, a status and two packet counts for each link, into one update per light: a
 * colour and, for lights that have one, a blink mode. BlinkToggle then gives the next colour from
 * the current one and the mode. Both are called as plain functions of their arguments, so no
 * window, timer or modem is needed.
 */
#include "app/diagnostics/light_panel.h"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

using Values = std::array<std::string, kLightListCount>;

constexpr LightColour kBlack = LightColour::kBlack;
constexpr LightColour kGreen = LightColour::kGreen;
constexpr LightColour kYellow = LightColour::kYellow;

// ADSL, Ethernet and USB each given as (status, rx, tx).
Values Poll(const char* adsl, const char* adsl_rx, const char* adsl_tx, const char* eth,
            const char* eth_rx, const char* eth_tx, const char* usb, const char* usb_rx,
            const char* usb_tx) {
  // The order is what LightsFromPoll relies on: indexes 0 to 2 are ADSL, 3 to 5 Ethernet, 6 to 8
  // USB.
  return {adsl, adsl_rx, adsl_tx, eth, eth_rx, eth_tx, usb, usb_rx, usb_tx};
}

TEST(LightsFromPoll, PowerSteadyGreenStatusBlinksGreenWhateverTheLinks) {
  for (const Values& v :
       {Poll("Idle", "0", "0", "Idle", "0", "0", "Idle", "0", "0"),
        Poll("Connected", "5", "5", "Connected", "1", "0", "Connected", "0", "9")}) {
    const auto lights = LightsFromPoll(v);
    // An empty mode is not the same as kBlinkSteady, which is what a link light without traffic
    // carries.
    EXPECT_EQ(lights[kLightPower], (LightUpdate{kGreen, std::nullopt}));
    EXPECT_EQ(lights[kLightStatus], (LightUpdate{kGreen, kBlinkGreen}));
  }
}

struct LinkCase {
  const char* status;
  const char* rx;
  const char* tx;
  LightUpdate adsl;  // what the ADSL light shows for it
  LightUpdate link;  // what the Ethernet and USB lights show for it
};

TEST(LightsFromPoll, LinkLightsFollowStatusAndTraffic) {
  // The counts matter as a sum: "-4" and "4" give 0 and a steady light. "12abc" reads as 12 and
  // blinks, "abc" reads as 0.
  const LinkCase cases[] = {
      {"Connected", "0", "0", {kGreen, kBlinkSteady}, {kGreen, kBlinkSteady}},
      {"Connected", "17", "0", {kGreen, kBlinkGreen}, {kGreen, kBlinkGreen}},
      {"Connected", "0", "4294967295", {kGreen, kBlinkGreen}, {kGreen, kBlinkGreen}},
      // Counts are read the way atol reads them.
      {"Connected", "12abc", "", {kGreen, kBlinkGreen}, {kGreen, kBlinkGreen}},
      {"Connected", "abc", "x1", {kGreen, kBlinkSteady}, {kGreen, kBlinkSteady}},
      {"Connected", "  3", "0", {kGreen, kBlinkGreen}, {kGreen, kBlinkGreen}},
      {"Connected", "-4", "4", {kGreen, kBlinkSteady}, {kGreen, kBlinkSteady}},
      // Only the ADSL line knows "Connecting".
      {"Connecting", "9", "9", {kYellow, kBlinkYellow}, {kBlack, kBlinkSteady}},
      {"Idle", "9", "9", {kBlack, kBlinkSteady}, {kBlack, kBlinkSteady}},
      // The comparisons are exact.
      {"connected", "9", "9", {kBlack, kBlinkSteady}, {kBlack, kBlinkSteady}},
      {"Connected ", "9", "9", {kBlack, kBlinkSteady}, {kBlack, kBlinkSteady}},
      {"", "0", "0", {kBlack, kBlinkSteady}, {kBlack, kBlinkSteady}},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " rx=" + c.rx + " tx=" + c.tx);
    const auto lights =
        LightsFromPoll(Poll(c.status, c.rx, c.tx, c.status, c.rx, c.tx, c.status, c.rx, c.tx));
    // All three links got the same strings, so the two expectations differ only where the ADSL
    // light has a rule of its own.
    EXPECT_EQ(lights[kLightAdsl], c.adsl);
    EXPECT_EQ(lights[kLightEthernet], c.link);
    EXPECT_EQ(lights[kLightUsb], c.link);
  }
}

TEST(LightsFromPoll, EachLightReadsItsOwnPositions) {
  // Different values per link, so a light that read a neighbour's strings would show the wrong
  // colour or mode.
  const auto lights =
      LightsFromPoll(Poll("Idle", "0", "0", "Connected", "0", "0", "Connected", "0", "1"));
  EXPECT_EQ(lights[kLightAdsl], (LightUpdate{kBlack, kBlinkSteady}));
  EXPECT_EQ(lights[kLightEthernet], (LightUpdate{kGreen, kBlinkSteady}));
  EXPECT_EQ(lights[kLightUsb], (LightUpdate{kGreen, kBlinkGreen}));

  const auto swapped =
      LightsFromPoll(Poll("Connected", "1", "0", "Idle", "5", "5", "Connected", "0", "0"));
  EXPECT_EQ(swapped[kLightAdsl], (LightUpdate{kGreen, kBlinkGreen}));
  EXPECT_EQ(swapped[kLightEthernet], (LightUpdate{kBlack, kBlinkSteady}));
  EXPECT_EQ(swapped[kLightUsb], (LightUpdate{kGreen, kBlinkSteady}));
}

TEST(BlinkToggle, ByMode) {
  struct Case {
    LightColour from;
    int mode;
    LightColour to;
  };
  // A blinking mode turns black into its own colour and either lit colour into black, even one
  // that is not its own. Steady, and an unknown mode such as 7, leave the colour alone.
  const Case cases[] = {
      {kBlack, kBlinkSteady, kBlack},   {kGreen, kBlinkSteady, kGreen},
      {kYellow, kBlinkSteady, kYellow}, {kBlack, kBlinkYellow, kYellow},
      {kYellow, kBlinkYellow, kBlack},  {kGreen, kBlinkYellow, kBlack},
      {kBlack, kBlinkGreen, kGreen},    {kGreen, kBlinkGreen, kBlack},
      {kYellow, kBlinkGreen, kBlack},   {kGreen, 7, kGreen},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BlinkToggle(c.from, c.mode), c.to)
        << "from " << static_cast<int>(c.from) << " mode " << c.mode;
  }
}

TEST(BlinkToggle, TwelveTogglesEndLitInTheModesColour) {
  for (const auto& [mode, colour] : {std::pair{kBlinkGreen, kGreen}, {kBlinkYellow, kYellow}}) {
    LightColour light = colour;  // a poll sets the colour before the burst
    // Odd toggles go dark and even ones light up again, so a burst has to have an even length to
    // end lit.
    for (int toggle = 1; toggle <= 12; ++toggle) {
      light = BlinkToggle(light, mode);
      EXPECT_EQ(light, toggle % 2 == 1 ? kBlack : colour) << "toggle " << toggle;
    }
  }
}

}  // namespace
