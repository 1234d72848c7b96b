/*
 * Renders a set description as indented multi-line text: the name first, then a line per observed
 * fracture, then the laws, target, spacing and move ratios. It has no final line break, so the
 * runner's string() can append several in a row.
 */
#include "fracture/fracture_set_description.h"

#include "absl/strings/str_cat.h"

namespace kest {

std::string FractureSetDescription::string() const {
  std::string text = absl::StrCat("FractureSetDescription: ", name);
  for (const auto& [start, end] : observed_fractures) {
    absl::StrAppend(&text, "\n\t --> observation (x,y,z)start: ", start.string(), " (x,y,z)end: ", end.string());
  }
  absl::StrAppend(&text, "\n\t --> length distribution: ", length.string());
  absl::StrAppend(&text, "\n\t --> azimuth distribution: ", azimuth.string());
  absl::StrAppend(&text, "\n\t --> targeted p20: ", p20);
  absl::StrAppend(&text, "\n\t --> minimal spacing: ", minimal_spacing);
  absl::StrAppend(&text, "\n\t --> MH move ratio - birth/death/change (", birth_ratio, " / ", death_ratio, " / ",
                  change_ratio, ")");
  return text;
}

}  // namespace kest
