// The lookup of a set's position from its uuid: the one-byte selector on its
// own (ids built to put the telling bits anywhere, or nowhere), and ObjectSets
// finding its sets through it, the scan or the map, from one set to many,
// after a copy and after a move.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "basic/kestova_exception.h"
#include "basic/uuid.h"
#include "geometry/segment.h"
#include "stochastic/internal/set_selector.h"
#include "stochastic/object_sets.h"

namespace kest {
namespace {

using object_sets_internal::SetSelector;
using Id = std::array<std::uint8_t, 16>;

Id filled(std::uint8_t value) {
  Id id;
  id.fill(value);
  return id;
}

Id with_byte(Id id, std::size_t at, std::uint8_t value) {
  id[at] = value;
  return id;
}

struct SelectorCase {
  std::string name;
  std::vector<Id> ids;
  bool ready;
};

std::ostream& operator<<(std::ostream& out, const SelectorCase& c) { return out << c.name; }

std::vector<Id> random_ids(std::size_t count) {
  std::vector<Id> ids;
  for (std::size_t i = 0; i < count; ++i) ids.push_back(uuid().bytes());
  return ids;
}

class SelectorCases : public ::testing::TestWithParam<SelectorCase> {};

// Every known id is found at its position; ids that share the telling byte of
// a known one but differ elsewhere, ids whose telling byte no known id has,
// and the all-zero id (the spare slot's words) are not found. A selector that
// cannot tell the ids apart by one byte, or has too many, is not ready.
TEST_P(SelectorCases, FindsEachIdAtItsPositionAndNothingElse) {
  const SelectorCase& c = GetParam();
  SetSelector selector;
  selector.rebuild(c.ids.data(), c.ids.size());
  ASSERT_EQ(selector.ready(), c.ready);
  if (!c.ready) return;
  for (std::size_t i = 0; i < c.ids.size(); ++i) {
    EXPECT_EQ(selector.find(c.ids[i]), i) << "id " << i;
    for (std::size_t at = 0; at < 16; ++at) {
      // The same id but for one byte, in its low bits or only in the two high
      // ones the table does not look at: never any known id's position unless
      // it is that id (the ids given are distinct).
      for (const std::uint8_t flip : {std::uint8_t{0x5a}, std::uint8_t{0xc0}}) {
        const Id other = with_byte(c.ids[i], at, static_cast<std::uint8_t>(c.ids[i][at] ^ flip));
        std::uint32_t expected = SetSelector::kNotFound;
        for (std::size_t j = 0; j < c.ids.size(); ++j) {
          if (c.ids[j] == other) expected = static_cast<std::uint32_t>(j);
        }
        EXPECT_EQ(selector.find(other), expected) << "id " << i << " byte " << at << " flip " << int{flip};
      }
    }
  }
  bool zero_known = false;
  for (const Id& id : c.ids) zero_known = zero_known || id == filled(0);
  if (!zero_known) EXPECT_EQ(selector.find(filled(0)), SetSelector::kNotFound);
  EXPECT_EQ(selector.find(filled(0xff)), SetSelector::kNotFound);
  selector.clear();
  EXPECT_FALSE(selector.ready());
}

// Three ids no single byte tells apart: byte 0 puts the first and the third
// together, every other byte the first and the second.
const std::vector<Id> kNoTellingByte{filled(0), with_byte(filled(0), 0, 1), with_byte(filled(1), 0, 0)};

INSTANTIATE_TEST_SUITE_P(
    Ids, SelectorCases,
    ::testing::Values(SelectorCase{"one_random", random_ids(1), true},
                      SelectorCase{"two_random", random_ids(2), true},
                      SelectorCase{"eight_random", random_ids(8), true},
                      SelectorCase{"nine_are_too_many", random_ids(9), false},
                      SelectorCase{"none", {}, false},
                      SelectorCase{"apart_in_the_last_byte_only",
                                   {filled(7), with_byte(filled(7), 15, 8), with_byte(filled(7), 15, 0)}, true},
                      SelectorCase{"apart_in_the_first_byte_only", {with_byte(filled(0), 0, 3), filled(0)}, true},
                      SelectorCase{"no_byte_tells_them_apart", kNoTellingByte, false},
                      SelectorCase{"apart_in_high_bits_only", {filled(9), with_byte(filled(9), 5, 9 | 0x40)}, false}),
    [](const ::testing::TestParamInfo<SelectorCase>& info) { return info.param.name; });

using Sets = ObjectSets<OwnerSegment<2>>;

void expect_finds(const Sets& sets, const std::vector<uuid>& ids, const std::vector<std::string>& names) {
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(sets.get_set(ids[i]).id(), ids[i]);
    EXPECT_EQ(sets.get_set(ids[i]).name(), names[i]);
  }
  EXPECT_THROW(sets.get_set(uuid()), KestovaException);
}

// From one set to twelve (past the selector's and the scan's capacity), each
// set is found under its uuid and an unknown uuid is refused; a copy finds
// the same; a moved-from ObjectSets refuses its old sets.
TEST(ObjectSets, FindEverySetByItsUuidFromOneSetToMany) {
  Sets sets;
  std::vector<uuid> ids;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) {
    names.push_back("set " + std::to_string(i));
    ids.push_back(sets.add_set(names.back()));
    expect_finds(sets, ids, names);
    const Sets copy(sets);
    expect_finds(copy, ids, names);
    Sets source(sets);
    Sets moved(std::move(source));
    expect_finds(moved, ids, names);
    for (const uuid& id : ids) EXPECT_THROW(source.get_set(id), KestovaException);  // NOLINT(bugprone-use-after-move)
    Sets assigned;
    assigned = std::move(moved);
    expect_finds(assigned, ids, names);
    for (const uuid& id : ids) EXPECT_THROW(moved.get_set(id), KestovaException);  // NOLINT(bugprone-use-after-move)
  }
}

}  // namespace
}  // namespace kest
