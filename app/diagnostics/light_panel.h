#pragma once

// What one successful poll of the light list means for the five lights of
// the front panel, and how a light changes on each step of a blink burst.
// Pure functions over the display texts of the light list, so the table can
// be checked without a window.

#include <array>
#include <optional>
#include <string>

enum class LightColour { kBlack, kGreen, kYellow };

// A light's blink mode, kept in its Tag.
enum BlinkMode : int {
  kBlinkSteady = 0,
  kBlinkYellow = 1,
  kBlinkGreen = 2,
};

// The five lights in panel order.
enum LightIndex : int {
  kLightPower = 0,
  kLightStatus = 1,
  kLightAdsl = 2,
  kLightEthernet = 3,
  kLightUsb = 4,
  kLightCount = 5,
};

// Positions in the light list.
enum LightListIndex : int {
  kAdslLinkStatus = 0,
  kAdslRxPackets = 1,
  kAdslTxPackets = 2,
  kEthernetLinkStatus = 3,
  kEthernetRxPackets = 4,
  kEthernetTxPackets = 5,
  kUsbLinkStatus = 6,
  kUsbRxPackets = 7,
  kUsbTxPackets = 8,
  kLightListCount = 9,
};

struct LightUpdate {
  LightColour colour = LightColour::kBlack;
  // Nothing: the light keeps the mode it has (the Power light).
  std::optional<int> mode;

  bool operator==(const LightUpdate&) const = default;
};

// The lights after a successful poll, from the list's display texts.
std::array<LightUpdate, kLightCount> LightsFromPoll(
    const std::array<std::string, kLightListCount>& values);

// One toggle of a blink burst: a blinking light goes from black to its
// mode's colour and from any colour to black; a steady light stays.
LightColour BlinkToggle(LightColour current, int mode);
