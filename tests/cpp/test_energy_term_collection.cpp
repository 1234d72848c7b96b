/*
 * Checks that a collection of energy terms can be looked up both by term id and by covered object
 * set. Terms go in as shared pointers, and each addition returns the term's own id, which later
 * finds the term again. Lookup by set returns the covering terms in order of addition, and summing
 * their deltas gives the energy change of a proposal. Failed lookups and an empty pointer end in
 * an exception whose exact text is compared through error_of. A term refers to the domain it was
 * built with, so the tests create the domain before the terms and keep it alive longer.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/cpp/error_capture.h"
#include "basic/kestova_exception.h"
#include "mcmc/energy_term_collection.h"
#include "mcmc/pairwise_term.h"
#include "mcmc/single_object_term.h"
#include "spatial/spatial_domain.h"
#include "stochastic/object_sets.h"
#include "stochastic/pairwise_interaction.h"

namespace kest {
namespace {

using Segment = OwnerSegment<2>;
using Collection = EnergyTermCollection<Segment>;
using TermPointer = std::shared_ptr<EnergyTerm<Segment>>;

SpatialDomain<2> make_domain() { return SpatialDomain<2>(BoundingBox<2>(Point<2>(0, 0), Point<2>(10, 10)), 1.0); }

using kest::testing::error_of;

// Reduces shared pointers to raw addresses, so that the comparisons below check for the very same
// term objects in the same order, not for terms that merely look alike.
std::vector<const EnergyTerm<Segment>*> addresses(const std::vector<TermPointer>& terms) {
  std::vector<const EnergyTerm<Segment>*> result;
  for (const auto& term : terms) result.push_back(term.get());
  return result;
}

TEST(EnergyTermCollection, EmptyCollection) {
  const Collection collection;
  EXPECT_EQ(collection.size(), 0u);
  // A default-constructed uuid is a new id, so it matches nothing in the collection.
  const uuid unknown;
  EXPECT_EQ(error_of([&] { collection.energy_term(unknown); }),
            "[EnergyTermCollection] Unknown energy term: " + unknown.string());
  EXPECT_EQ(error_of([&] { collection.energy_terms_of_set(unknown); }),
            "[EnergyTermCollection] - Object Subset (" + unknown.string() + ") does not have any energy term.");
}

// Terms of two sets and a crossing term over both, added in the order a
// fracture simulation adds them.
TEST(EnergyTermCollection, LooksUpByIdAndBySetInOrderOfAddition) {
  const auto domain = make_domain();
  ObjectSets<Segment> sets;
  const uuid a = sets.add_set("A");
  const uuid b = sets.add_set("B");
  const std::vector<TermPointer> terms{
      std::make_shared<DensityTerm<Segment>>("A_density", 0.5, std::vector<uuid>{a}, domain),
      std::make_shared<IntensityTerm>("A_intensity", 3.0, std::vector<uuid>{a}, domain),
      std::make_shared<DensityTerm<Segment>>("B_density", 0.5, std::vector<uuid>{b}, domain),
      std::make_shared<PairwiseTerm<Segment>>(
          "inter_set_x_nodes", 0.5, std::vector<uuid>{b, a}, domain,
          std::make_unique<EuclideanCutoffInteraction<Segment>>(0.0, PairwiseInteraction<Segment>::inter_set))};
  Collection collection;
  std::vector<uuid> order;
  // Keeps the returned ids, because the hash maps give no order from which the sequence of
  // addition could be recovered.
  for (const auto& term : terms) order.push_back(collection.add_energy_term(term));
  ASSERT_EQ(collection.size(), terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    EXPECT_EQ(order[i], terms[i]->id());
    EXPECT_EQ(&collection.energy_term(order[i]), terms[i].get());
  }
  // The crossing term, covering both sets, is listed for each and stored once.
  EXPECT_EQ(addresses(collection.energy_terms_of_set(a)),
            (std::vector<const EnergyTerm<Segment>*>{terms[0].get(), terms[1].get(), terms[3].get()}));
  EXPECT_EQ(addresses(collection.energy_terms_of_set(b)),
            (std::vector<const EnergyTerm<Segment>*>{terms[2].get(), terms[3].get()}));
  EXPECT_EQ(terms[3].use_count(), 4);  // the vector above, the id map and the two set lists

  // Names in the order of addition, whatever the hash maps' inner order.
  std::vector<std::string> names;
  for (const uuid& id : order) names.push_back(*collection.energy_term(id).name());
  EXPECT_EQ(names, (std::vector<std::string>{"A_density", "A_intensity", "B_density", "inter_set_x_nodes"}));

  // A set that no term covers, and an unknown term id.
  const uuid c = sets.add_set("C");
  EXPECT_EQ(error_of([&] { collection.energy_terms_of_set(c); }),
            "[EnergyTermCollection] - Object Subset (" + c.string() + ") does not have any energy term.");
  // Set ids and term ids share the type uuid, so the compiler accepts a set id here; the lookup
  // must still reject it.
  EXPECT_EQ(error_of([&] { collection.energy_term(a); }), "[EnergyTermCollection] Unknown energy term: " + a.string());

  // The energy change of a proposal is the sum of the deltas of the set's terms.
  const Segment candidate(Point<2>(2, 2), Point<2>(5, 6));
  double change = 0.0;
  for (const auto& term : collection.energy_terms_of_set(a)) change += term->birth_delta(sets, {&candidate, a});
  // The candidate starts in the core box, so the density term gives 1 * -log(0.5). Its length is
  // sqrt(9 + 16) = 5, which the intensity term weights by 0.2. The crossing term adds nothing,
  // since the sets hold no objects to pair with.
  EXPECT_DOUBLE_EQ(change, -std::log(0.5) + 0.2 * 5.0 * -std::log(3.0));  // weight 1 / (0.5 * 10)
}

TEST(EnergyTermCollection, AddingATermTwiceKeepsOneEntryEverywhere) {
  const auto domain = make_domain();
  const uuid a;
  const uuid b;
  const TermPointer term = std::make_shared<DensityTerm<Segment>>("d", 0.5, std::vector<uuid>{a, b}, domain);
  Collection collection;
  EXPECT_EQ(collection.add_energy_term(term), term->id());
  // The second addition of the same pointer is no error: it returns the same id and must leave the
  // id map and the lists of both covered sets at one entry. A doubled list entry would count the
  // term's delta twice in the sum over a set.
  EXPECT_EQ(collection.add_energy_term(term), term->id());
  EXPECT_EQ(collection.size(), 1u);
  EXPECT_EQ(collection.energy_terms_of_set(a).size(), 1u);
  EXPECT_EQ(collection.energy_terms_of_set(b).size(), 1u);
}

TEST(EnergyTermCollection, EmptyPointerIsRefused) {
  Collection collection;
  // The refusal has to come before anything is stored, which the size of zero afterwards confirms.
  EXPECT_EQ(error_of([&] { collection.add_energy_term(nullptr); }),
            "[EnergyTermCollection] Cannot add an empty energy term.");
  EXPECT_EQ(collection.size(), 0u);
}

}  // namespace
}  // namespace kest
