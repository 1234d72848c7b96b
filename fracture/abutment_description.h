#pragma once

#include <string>

namespace kest {

// A user's description of abutments of the fractures of one set (abutting) on
// those of another or the same set (abutted): the energy term's model
// parameter gamma (above 1 favours abutments), the tolerance within which an
// end lies on a fracture, and the weights of the moves that propose ends in
// the tolerance bands (0 for both birth and death ratios: no birth-death move;
// 0 change ratio: no change move). band_share is the share of band proposals
// in those moves, the rest being the set's uniform proposals. abutted_ratio
// is the weight of a birth-death move of the abutted set (births and deaths
// half each) whose births put fractures of that set across ends of the
// abutting one, with the same band share (0: no such move). Checked by the
// runner's add_abutment.
struct AbutmentDescription {
  std::string abutting;
  std::string abutted;
  double gamma = 1.0;
  double tolerance = 0.0;
  double birth_ratio = 1.0;
  double death_ratio = 1.0;
  double change_ratio = 1.0;
  double band_share = 0.5;
  double abutted_ratio = 0.0;

  // The energy term's name: "<abutting>_on_<abutted>_abutments".
  std::string term_name() const { return abutting + "_on_" + abutted + "_abutments"; }
};

}  // namespace kest
