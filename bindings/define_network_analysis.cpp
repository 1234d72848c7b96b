/*
 * Gives Python the exact contact, clipping and topology computations over whole fracture networks,
 * with numpy arrays in and a dict out. Each bound function works in three steps: it checks and
 * copies its arguments while holding the interpreter lock, releases the lock only around the C++
 * computation, then takes it back to build the result. The order matters, because the checks raise
 * Python errors and both ends touch Python objects, which need the lock. No state is kept between
 * calls, and the returned arrays own their memory.
 */
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "basic/kestova_exception.h"
#include "bindings/registration.h"
#include "fracture/analysis/trace_topology.h"
#include "fracture/network_analysis.h"

namespace py = pybind11;

namespace kest::bindings {
namespace {

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

// Copies an (n, 2, 2) array of segments (segment, start/end, x/y) so that the
// computation can run without the interpreter lock.
std::vector<SegmentCoordinates> segments_from(const DoubleArray& array, const char* what) {
  // The number of axes is tested first, since shape(1) and shape(2) exist only when there are
  // three. An array of shape (0, 2, 2) passes and gives an empty vector.
  if (array.ndim() != 3 || array.shape(1) != 2 || array.shape(2) != 2) {
    std::string shape;
    // Builds the shape for the message: a (5, 4) array yields "5", then ", 4", so the error ends
    // in "not (5, 4)".
    for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
      shape += (axis ? ", " : "") + std::to_string(array.shape(axis));
    }
    throw py::value_error(std::string(what) + " must be an array of shape (n, 2, 2), not (" + shape + ")");
  }
  std::vector<SegmentCoordinates> segments(static_cast<std::size_t>(array.shape(0)));
  // DoubleArray asks for c_style, so the values lie row by row without gaps and one flat index
  // reaches them. Each segment takes four: start x, start y, end x, end y. The end x of segment 2
  // is at 4 * 2 + 2 = 10.
  const double* data = array.data();
  for (std::size_t i = 0; i < segments.size(); ++i) {
    for (std::size_t k = 0; k < 4; ++k) segments[i][k] = data[4 * i + k];
  }
  return segments;
}

// Overload for rows of fixed width, giving a two-dimensional array. It is more specialised than
// the plain vector overload below, so the compiler picks it for vectors of std::array. The width
// comes from the type, so an empty vector still gives shape (0, width) and callers can index
// columns without a special case.
template <typename T, std::size_t width>
py::array_t<T> to_array(const std::vector<std::array<T, width>>& rows) {
  py::array_t<T> array({static_cast<py::ssize_t>(rows.size()), static_cast<py::ssize_t>(width)});
  T* out = array.mutable_data();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row-major position: with width 2, row 3 column 1 goes to 2 * 3 + 1 = 7.
    for (std::size_t k = 0; k < width; ++k) out[width * i + k] = rows[i][k];
  }
  return array;
}

// Overload for one value per item. The values are copied into memory owned by numpy, so the array
// outlives the C++ result it was taken from. An empty vector gives shape (0,).
template <typename T>
py::array_t<T> to_array(const std::vector<T>& values) {
  py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), array.mutable_data());
  return array;
}

// Turns byte flags into a numpy bool array. Comparing with zero maps each nonzero byte to True, so
// a byte of 2 also becomes a proper bool rather than a raw bit pattern.
py::array_t<bool> to_flags(const std::vector<std::uint8_t>& values) {
  py::array_t<bool> array(static_cast<py::ssize_t>(values.size()));
  bool* out = array.mutable_data();
  for (std::size_t i = 0; i < values.size(); ++i) out[i] = values[i] != 0;
  return array;
}

// The per-fracture fields: what the window holds of each fracture.
void add_fracture_fields(const NetworkTopology& topology, py::dict& result) {
  result["in_window"] = to_flags(topology.in_window);
  result["start_in_window"] = to_flags(topology.start_in_window);
  result["clipped_length"] = to_array(topology.clipped_length);
  result["clip"] = to_array(topology.clip);
  // The rows are laid end to end so that to_flags can convert them in one pass, and the reshape
  // restores one row per fracture. The flag in column 2 of fracture 1 sits at 4 * 1 + 2 = 6 in
  // between. The reshape needs four flags in each row, or the element counts disagree.
  std::vector<std::uint8_t> sides;
  sides.reserve(4 * topology.sides.size());
  for (const auto& row : topology.sides) sides.insert(sides.end(), row.begin(), row.end());
  py::array_t<bool> side_flags = to_flags(sides);
  result["sides"] = side_flags.reshape({static_cast<py::ssize_t>(topology.sides.size()), py::ssize_t{4}});
}

// The fields are filled by position in the order xmin, ymin, xmax, ymax. All four are doubles, so
// a change of order in AnalysisWindow would still compile and silently swap the bounds.
AnalysisWindow window_from(const std::tuple<double, double, double, double>& window) {
  return AnalysisWindow{std::get<0>(window), std::get<1>(window), std::get<2>(window), std::get<3>(window)};
}

// Splits the contacts into two parallel arrays: row k of "pairs" and entry k of "kinds" describe
// the same contact, in the order the computation returned them. No contacts gives shapes (0, 2)
// and (0,).
py::dict contacts_to_dict(const std::vector<SegmentContact>& contacts) {
  std::vector<std::array<std::int64_t, 2>> pairs;
  std::vector<std::uint8_t> kinds;
  pairs.reserve(contacts.size());
  kinds.reserve(contacts.size());
  for (const SegmentContact& contact : contacts) {
    pairs.push_back({contact.first, contact.second});
    kinds.push_back(contact.kind);
  }
  py::dict result;
  result["pairs"] = to_array(pairs);
  result["kinds"] = to_array(kinds);
  return result;
}

// Builds the area from either the rings or the circle. Giving both raises ValueError; giving
// neither returns an area without rings. The polygon numbers are passed on as given in each case.
// It reads Python arrays, so it must run before the lock is released.
TargetArea area_from(const std::vector<DoubleArray>& rings, const std::optional<std::tuple<double, double, double>>& circle,
                     const std::vector<std::uint32_t>& ring_polygon) {
  TargetArea area;
  area.ring_polygon = ring_polygon;
  if (circle) {
    if (!rings.empty()) throw py::value_error("give the area's rings or a circle, not both");
    area.centre = exact::Xy{std::get<0>(*circle), std::get<1>(*circle)};
    area.radius = std::get<2>(*circle);
    return area;
  }
  for (const DoubleArray& ring : rings) {
    if (ring.ndim() != 2 || ring.shape(1) != 2) throw py::value_error("each ring must be an array of shape (m, 2)");
    std::vector<exact::Xy> points(static_cast<std::size_t>(ring.shape(0)));
    const double* data = ring.data();
    // Vertex k takes two neighbouring values: k = 3 reads data[6] and data[7].
    for (std::size_t k = 0; k < points.size(); ++k) points[k] = exact::Xy{data[2 * k], data[2 * k + 1]};
    area.rings.push_back(std::move(points));
  }
  return area;
}

}  // namespace

// Functions over whole networks (intersections, topology) that the Python
// analysis package calls; registered after every class they may name.
void define_network_analysis(py::module_& m) {
  m.def(
      "network_contacts",
      [](const DoubleArray& segments, double tolerance) {
        const std::vector<SegmentCoordinates> copy = segments_from(segments, "segments");
        // Declared outside the inner scope so that the result survives it; the dict is built after
        // the scope ends and the lock is held again.
        std::vector<SegmentContact> contacts;
        {
          // The destructor takes the lock back also when the computation throws, so pybind11 can
          // translate the exception into a Python one.
          py::gil_scoped_release release;
          contacts = find_contacts(copy, tolerance);
        }
        return contacts_to_dict(contacts);
      },
      py::arg("segments"), py::arg("tolerance") = 0.0,
      "Every pair of segments (an (n, 2, 2) array) that meet, decided exactly through the spatial index: a dict "
      "with 'pairs' ((m, 2) int64, i < j, sorted) and 'kinds' ((m,) uint8 bits: 1 crossing, 2/4 start/end of i "
      "on j, 8/16 start/end of j on i, 32 only within the tolerance).");

  m.def(
      "probe_contacts",
      [](const DoubleArray& probes, const DoubleArray& segments, double tolerance) {
        // Each array is checked under its own name, so the error message tells the caller which of
        // the two has the wrong shape.
        const std::vector<SegmentCoordinates> probe_copy = segments_from(probes, "probes");
        const std::vector<SegmentCoordinates> copy = segments_from(segments, "segments");
        std::vector<SegmentContact> contacts;
        {
          py::gil_scoped_release release;
          contacts = find_probe_contacts(probe_copy, copy, tolerance);
        }
        return contacts_to_dict(contacts);
      },
      py::arg("probes"), py::arg("segments"), py::arg("tolerance") = 0.0,
      "Every (probe, segment) pair that meets (or lies within the tolerance): a dict with 'pairs' ((m, 2) int64, "
      "probe then segment, sorted) and 'kinds' ((m,) uint8, the bits of network_contacts).");

  m.def(
      "window_clip",
      [](const DoubleArray& segments, const std::tuple<double, double, double, double>& window) {
        const std::vector<SegmentCoordinates> copy = segments_from(segments, "segments");
        const AnalysisWindow box = window_from(window);
        NetworkTopology topology;
        {
          py::gil_scoped_release release;
          topology = clip_to_window(copy, box);
        }
        // Filled by the same helper as in network_topology, so both functions return the
        // per-fracture fields under the same keys.
        py::dict result;
        add_fracture_fields(topology, result);
        return result;
      },
      py::arg("segments"), py::arg("window"),
      "What the closed window (xmin, ymin, xmax, ymax) holds of each segment ((n, 2, 2) array), decided exactly: "
      "a dict with 'in_window', 'start_in_window' ((n,) bool), 'clipped_length' ((n,)), 'clip' ((n, 2) "
      "parameters of the part inside, NaN when none) and 'sides' ((n, 4) bool: reaches xmin, xmax, ymin, ymax).");

  m.def(
      "network_topology",
      [](const DoubleArray& segments, const std::tuple<double, double, double, double>& window, double tolerance) {
        const std::vector<SegmentCoordinates> copy = segments_from(segments, "segments");
        const AnalysisWindow box = window_from(window);
        NetworkTopology topology;
        {
          py::gil_scoped_release release;
          topology = analyse_topology(copy, box, tolerance);
        }
        // The dict starts as the one network_contacts returns, with "pairs" and "kinds", and the
        // remaining fields are added to it. New keys must not reuse those names, or they would
        // overwrite the contacts.
        py::dict result = contacts_to_dict(topology.contacts);
        result["contact_in_window"] = to_flags(topology.contact_in_window);
        add_fracture_fields(topology, result);
        result["cluster"] = to_array(topology.cluster);
        result["cluster_count"] = topology.cluster_count;
        result["branch_count"] = to_array(topology.branch_count);
        result["node_position"] = to_array(topology.node_position);
        result["node_kind"] = to_array(topology.node_kind);
        result["node_fracture"] = to_array(topology.node_fracture);
        result["node_other"] = to_array(topology.node_other);
        result["branch_segment"] = to_array(topology.branch_segment);
        result["branch_fracture"] = to_array(topology.branch_fracture);
        result["branch_ends"] = to_array(topology.branch_ends);
        return result;
      },
      py::arg("segments"), py::arg("window"), py::arg("tolerance") = 0.0,
      "Topology of a network of segments ((n, 2, 2) array) in the closed window (xmin, ymin, xmax, ymax): "
      "contacts, nodes (kinds 0 I, 1 Y, 2 X, 3 E), branches (end kinds 0 I, 1 C, 2 E), clusters and the window "
      "sides each fracture reaches, as a dict of numpy arrays.");

  m.def(
      "trace_topology",
      [](const DoubleArray& segments, const py::array_t<std::uint32_t, py::array::c_style | py::array::forcecast>& trace,
         const std::vector<DoubleArray>& rings,
         const std::optional<std::tuple<double, double, double>>& circle, double tolerance, bool field,
         const std::vector<std::uint32_t>& ring_polygon) {
        const std::vector<SegmentCoordinates> copy = segments_from(segments, "segments");
        const TargetArea area = area_from(rings, circle, ring_polygon);
        // Checked before shape(0) is read, as a zero-dimensional array has no first axis. Like the
        // checks on the segments and the area, it raises while the lock is still held.
        if (trace.ndim() != 1) throw py::value_error("trace must be a one-dimensional array");
        // Copies the contiguous numbers so that the computation below touches no Python memory.
        const std::vector<std::uint32_t> numbers(trace.data(), trace.data() + trace.shape(0));
        TraceTopology t;
        {
          py::gil_scoped_release release;
          // The Python flag chooses the node and branch convention: True gives kField, the default
          // False gives kWindow.
          t = analyse_traces(copy, numbers, area, tolerance,
                             field ? TopologyConvention::kField : TopologyConvention::kWindow);
        }
        py::dict result;
        // Yes/no fields go through to_flags and become bool arrays; kinds, ends and indices go
        // through to_array and keep their numeric codes.
        result["pieces"] = to_array(t.pieces);
        result["piece_trace"] = to_array(t.piece_trace);
        result["source"] = to_array(t.source);
        result["length"] = to_array(t.length);
        result["ends_cut"] = to_array(t.ends_cut);
        result["dropped"] = to_flags(t.dropped);
        result["source_length_inside"] = to_array(t.source_length_inside);
        result["source_start_inside"] = to_flags(t.source_start_inside);
        result["node_position"] = to_array(t.node_position);
        result["node_kind"] = to_array(t.node_kind);
        result["node_trace"] = to_array(t.node_trace);
        result["node_other"] = to_array(t.node_other);
        result["branch_segment"] = to_array(t.branch_segment);
        result["branch_length"] = to_array(t.branch_length);
        result["branch_trace"] = to_array(t.branch_trace);
        result["branch_ends"] = to_array(t.branch_ends);
        result["meeting_pair"] = to_array(t.meeting_pair);
        result["meeting_crossing"] = to_flags(t.meeting_crossing);
        result["cluster"] = to_array(t.cluster);
        result["cluster_count"] = t.cluster_count;
        return result;
      },
      py::arg("segments"), py::arg("trace"), py::arg("rings"), py::arg("circle") = py::none(),
      py::arg("tolerance") = 0.0, py::arg("field") = false, py::arg("ring_polygon") = std::vector<std::uint32_t>{},
      "Topology of traces (pieces as an (n, 2, 2) array, the trace of each piece) clipped to an area: rings "
      "((m, 2) arrays, even-odd rule within each polygon; ring_polygon numbers the polygon of each ring, empty: "
      "one polygon) or a circle (cx, cy, r); window or field convention. A dict of numpy "
      "arrays: the clipped traces (pieces, piece_trace, source, length, ends_cut, dropped), per source trace "
      "source_length_inside and source_start_inside, nodes (kinds 0 I, 1 Y, 2 X, 3 E), branches (end kinds 0 I, "
      "1 C, 2 E), meetings of two clipped traces and clusters.");
}

}  // namespace kest::bindings
