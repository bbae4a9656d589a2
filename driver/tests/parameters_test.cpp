// Reading the adapter's registry parameters: bounds, defaults, the way the
// registry's text is read for each type, the stored width, and the one
// failure that stops Initialize (the configuration cannot be opened).
#include "driver/parameters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <variant>

namespace {

// Serves both as the default of the two debug masks and as the upper bound of the four-byte row in
// the table test.
constexpr ULONG kAllOnes = 0xFFFFFFFF;

// A value as the registry may hold it: a DWORD or text (what an INF writes).
using Stored = std::variant<ULONG, std::string>;

// The alternative held by the variant picks the setter, so one case table can cover DWORD and text
// values alike.
void Put(EmuNdisConfiguration* configuration, const std::string& name, const Stored& value) {
  if (std::holds_alternative<ULONG>(value)) {
    configuration->SetDword(name, std::get<ULONG>(value));
  } else {
    configuration->SetText(name, std::get<std::string>(value));
  }
}

// Every successful read goes through here, so each test also checks that the reader reports
// success and leaves no handle open. The 0xA5 fill makes a skipped USHORT read back as 0xA5A5
// (42405) instead of a believable zero.
AdapterParameters ReadWith(EmuNdisConfiguration* configuration) {
  AdapterParameters parameters;
  std::memset(&parameters, 0xA5, sizeof parameters);  // nothing may stay unwritten
  EXPECT_TRUE(ReadAdapterParameters(&parameters, configuration->AsWrapperContext()));
  EXPECT_EQ(configuration->OpenHandles(), 0) << "the configuration is closed again";
  return parameters;
}

TEST(AdapterParameters, EmptyConfigurationGivesEveryDefault) {
  EmuNdisConfiguration configuration;
  const AdapterParameters p = ReadWith(&configuration);
  EXPECT_EQ(p.DebugLevel, kAllOnes);
  EXPECT_EQ(p.DebugModule, kAllOnes);
  EXPECT_EQ(p.TxBufferCount, 70);
  EXPECT_EQ(p.RxBufferCount, 50);
}

struct CountCase {
  const char* name;
  Stored stored;
  // Zero can act as the marker for the default because it lies below the minimum of 1 and so is
  // never a legitimate result.
  USHORT expected;
};

class BufferCountBounds : public testing::TestWithParam<CountCase> {};

// Both counts share their bounds (1..1024); each is checked on its own with
// the other left at a distinct value, so a swapped field shows.
TEST_P(BufferCountBounds, RxBufferCount) {
  EmuNdisConfiguration configuration;
  Put(&configuration, "RxBufferCount", GetParam().stored);
  configuration.SetText("TxBufferCount", "33");
  const AdapterParameters p = ReadWith(&configuration);
  // The marker is resolved in each test because the defaults differ: a stored "1025" must read
  // back as 50 here and as 70 in the TxBufferCount test.
  EXPECT_EQ(p.RxBufferCount, GetParam().expected == 0 ? 50 : GetParam().expected);
  EXPECT_EQ(p.TxBufferCount, 33);
}

TEST_P(BufferCountBounds, TxBufferCount) {
  EmuNdisConfiguration configuration;
  Put(&configuration, "TxBufferCount", GetParam().stored);
  configuration.SetText("RxBufferCount", "44");
  const AdapterParameters p = ReadWith(&configuration);
  EXPECT_EQ(p.TxBufferCount, GetParam().expected == 0 ? 70 : GetParam().expected);
  EXPECT_EQ(p.RxBufferCount, 44);
}

// expected 0 stands for "the parameter's default".
INSTANTIATE_TEST_SUITE_P(
    Values, BufferCountBounds,
    testing::Values(CountCase{"zero_is_below_the_minimum", std::string("0"), 0},
                    CountCase{"one_is_the_minimum", std::string("1"), 1},
                    CountCase{"ordinary_text", std::string("200"), 200},
                    CountCase{"ordinary_dword", ULONG{300}, 300},
                    CountCase{"maximum_is_accepted", std::string("1024"), 1024},
                    CountCase{"just_above_the_maximum", std::string("1025"), 0},
                    CountCase{"two_thousand", std::string("2000"), 0},
                    // Would wrap to 70 in a 16-bit field if the bound were
                    // checked after narrowing.
                    CountCase{"wraps_in_sixteen_bits", ULONG{65536 + 70}, 0},
                    CountCase{"dword_all_ones", ULONG{kAllOnes}, 0},
                    CountCase{"text_beyond_32_bits", std::string("4294967296"), 0},
                    CountCase{"hex_text_for_a_decimal_value", std::string("0x20"), 0},
                    CountCase{"not_a_number", std::string("many"), 0},
                    CountCase{"empty_text", std::string(""), 0},
                    CountCase{"negative_text", std::string("-5"), 0}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

struct MaskCase {
  const char* name;
  Stored stored;
  // Zero is a valid mask, so unlike CountCase the default needs a marker outside the value range.
  std::optional<ULONG> expected;  // nullopt: the default 0xFFFFFFFF
};

class DebugMasks : public testing::TestWithParam<MaskCase> {};

TEST_P(DebugMasks, DebugLevelAndDebugModuleReadTheirTextAsHexadecimal) {
  for (const char* name : {"DebugLevel", "DebugModule"}) {
    // A fresh configuration for each name keeps the first pass's value out of the second, which
    // the check on the other mask relies on.
    EmuNdisConfiguration configuration;
    Put(&configuration, name, GetParam().stored);
    const AdapterParameters p = ReadWith(&configuration);
    const ULONG got = std::string(name) == "DebugLevel" ? p.DebugLevel : p.DebugModule;
    const ULONG other = std::string(name) == "DebugLevel" ? p.DebugModule : p.DebugLevel;
    EXPECT_EQ(got, GetParam().expected.value_or(kAllOnes)) << name;
    EXPECT_EQ(other, kAllOnes) << "the other mask keeps its default";
  }
}

// The text decides the base: "1f" must give 31, and "100000000" needs 33 bits as hexadecimal
// although it would fit as decimal, so it must fall back to the default.
INSTANTIATE_TEST_SUITE_P(
    Values, DebugMasks,
    testing::Values(MaskCase{"zero_is_in_range", std::string("0"), 0u},
                    MaskCase{"hex_digits", std::string("1f"), 0x1Fu},
                    MaskCase{"hex_with_prefix", std::string("0x12345678"), 0x12345678u},
                    MaskCase{"all_ones", std::string("FFFFFFFF"), kAllOnes},
                    MaskCase{"dword", ULONG{0x40}, 0x40u},
                    MaskCase{"beyond_32_bits", std::string("100000000"), std::nullopt},
                    MaskCase{"not_hex", std::string("xyz"), std::nullopt}),
    [](const testing::TestParamInfo<MaskCase>& info) { return std::string(info.param.name); });

// One name is stored all in lower case and the other all in upper case. The values 12 and 13
// differ from the defaults 70 and 50, so a name that failed to match would show.
TEST(AdapterParameters, NamesCompareWithoutRegardToCase) {
  EmuNdisConfiguration configuration;
  configuration.SetText("txbuffercount", "12");
  configuration.SetText("RXBUFFERCOUNT", "13");
  const AdapterParameters p = ReadWith(&configuration);
  EXPECT_EQ(p.TxBufferCount, 12);
  EXPECT_EQ(p.RxBufferCount, 13);
}

TEST(AdapterParameters, ConfigurationThatCannotBeOpenedFailsAndWritesNothing) {
  EmuNdisConfiguration configuration;
  // A valid stored value makes the check stronger: if anything were read despite the failed open,
  // 12 would replace the fill pattern.
  configuration.SetText("TxBufferCount", "12");
  configuration.FailOpen(true);
  AdapterParameters parameters;
  std::memset(&parameters, 0xA5, sizeof parameters);
  EXPECT_FALSE(ReadAdapterParameters(&parameters, configuration.AsWrapperContext()));
  // The fill must survive in full, which means that not even the defaults are written when the
  // open fails.
  EXPECT_EQ(parameters.TxBufferCount, 0xA5A5);
  EXPECT_EQ(parameters.DebugLevel, 0xA5A5A5A5u);
  EXPECT_EQ(configuration.OpenHandles(), 0);
}

// The generic reader stores each value with its row's width and touches no
// neighbouring byte.
TEST(RegistryParameterTable, StoresEachValueWithItsWidthOnly) {
  // With natural alignment the fields sit at offsets 0, 1, 2, 4 and 8 without gaps before the last
  // one, so a store that begins too early or runs past the end hits a guard byte.
  struct Record {
    UCHAR before;
    UCHAR one;
    USHORT two;
    ULONG four;
    UCHAR after;
  };
  // Each row gives name, offset, width in bytes, minimum, maximum, default and number base. The
  // defaults 7, 8 and 9 differ from the stored values, so a fallback to a default cannot pass for
  // a successful read.
  const RegistryParameter table[] = {
      {u"One", offsetof(Record, one), 1, 0, 255, 7, NdisParameterInteger},
      {u"Two", offsetof(Record, two), 2, 0, 0xFFFF, 8, NdisParameterInteger},
      {u"Four", offsetof(Record, four), 4, 0, kAllOnes, 9, NdisParameterHexInteger},
  };
  EmuNdisConfiguration configuration;
  configuration.SetText("One", "200");
  configuration.SetText("Two", "65535");
  // The digits carry no 0x prefix; it is the row's NdisParameterHexInteger that has them read as
  // hexadecimal.
  configuration.SetText("Four", "DEADBEEF");
  Record record;
  std::memset(&record, 0x5A, sizeof record);
  // The count is passed by hand and must follow the number of rows in the table.
  ASSERT_TRUE(ReadRegistryParameters(&record, table, 3, configuration.AsWrapperContext()));
  EXPECT_EQ(record.before, 0x5A);
  EXPECT_EQ(record.one, 200);
  EXPECT_EQ(record.two, 0xFFFF);
  EXPECT_EQ(record.four, 0xDEADBEEFu);
  EXPECT_EQ(record.after, 0x5A);
}

}  // namespace
