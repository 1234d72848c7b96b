#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "basic/kestova_exception.h"
#include "basic/uuid.h"
#include "mcmc/energy_term.h"

namespace kest {

// The energy terms of one simulation, found by their own uuid and by the uuid
// of each object set they cover. The hash maps serve look-ups only: whatever
// lists terms for output walks the order kept by the owner of the collection.
template <typename Object>
class EnergyTermCollection {
 public:
  using TermPointer = std::shared_ptr<EnergyTerm<Object>>;

  // Stores the term under its id and appends it to the list of every set it
  // covers (ascending set uuid). Adding a term that is already stored changes
  // nothing, so that no set counts a term twice.
  uuid add_energy_term(TermPointer term) {
    if (!term) throw KestovaException("[EnergyTermCollection] Cannot add an empty energy term.");
    const uuid key = term->id();
    if (!terms_.emplace(key, term).second) return key;
    for (const uuid& set : term->sets()) terms_by_set_[set].push_back(term);
    if (term->listens_to_acceptances()) listeners_.push_back(term);
    return key;
  }

  const EnergyTerm<Object>& energy_term(const uuid& id) const {
    const auto found = terms_.find(id);
    if (found == terms_.end()) throw KestovaException("[EnergyTermCollection] Unknown energy term: ", id.string());
    return *found->second;
  }

  // The same term, to change its parameter or statistic slot.
  EnergyTerm<Object>& mutable_energy_term(const uuid& id) {
    return const_cast<EnergyTerm<Object>&>(static_cast<const EnergyTermCollection&>(*this).energy_term(id));
  }

  // The terms covering the set, in order of addition.
  const std::vector<TermPointer>& energy_terms_of_set(const uuid& set) const {
    const auto found = terms_by_set_.find(set);
    if (found == terms_by_set_.end()) {
      throw KestovaException("[EnergyTermCollection] - Object Subset (", set.string(),
                             ") does not have any energy term.");
    }
    return found->second;
  }

  std::size_t size() const { return terms_.size(); }

  // The terms that listen to acceptances (EnergyTerm::listens_to_acceptances),
  // in order of addition: the chain tells each of them of every proposal it
  // accepts, in their sets or not (a term that keeps data about its sets must
  // learn that the configuration moved elsewhere, to keep its data current).
  const std::vector<TermPointer>& listeners() const { return listeners_; }

 private:
  absl::flat_hash_map<uuid, TermPointer> terms_;
  absl::flat_hash_map<uuid, std::vector<TermPointer>> terms_by_set_;
  std::vector<TermPointer> listeners_;
};

}  // namespace kest
