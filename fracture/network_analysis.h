#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "fracture/exact_segment_predicates.h"

// Analysis of a 2-D fracture network made of straight segments: which
// fractures meet (found through the spatial index of the object sets, decided
// with exact predicates), and the topology of the network inside an
// axis-aligned window: nodes, branches, clusters and the window sides each
// cluster reaches.
//
// Conventions
// - The window is closed: a point on its boundary is inside.
// - Two fractures meet when they share at least one point (exact test). With a
//   tolerance t > 0, a fracture end lying within distance t of another fracture
//   it does not meet counts as lying on it (a snapped end); that distance is
//   computed in double precision. Pairs that meet exactly are never reclassified.
// - Node counts follow Sanderson & Nixon (2015) pair by pair: every fracture end
//   in the window is one I node (free) or one Y node (it lies on at least one
//   other fracture); every pair of fractures whose interiors cross is one X
//   node when the crossing point is in the window; every point where a fracture
//   leaves the window, and which is not itself a node, is one E node. Three
//   fractures crossing at one point are thus three X nodes at that point.
// - Branches are the pieces of the fractures, clipped to the window, between
//   consecutive distinct nodes along each fracture (positions along a fracture
//   compared exactly). A branch end is I at a free end, E at a window exit, C
//   at any node where the fracture meets another one.
namespace kest {

// Segments as (x0, y0, x1, y1), start then end.
using SegmentCoordinates = std::array<double, 4>;

struct AnalysisWindow {
  double xmin = 0.0;
  double ymin = 0.0;
  double xmax = 0.0;
  double ymax = 0.0;
};

// Bits of SegmentContact::kind.
enum ContactBits : std::uint8_t {
  kContactCrossing = 1,       // the interiors cross at one point
  kContactFirstStart = 2,     // the first fracture's start lies on the second
  kContactFirstEnd = 4,       // the first fracture's end lies on the second
  kContactSecondStart = 8,    // the second fracture's start lies on the first
  kContactSecondEnd = 16,     // the second fracture's end lies on the first
  kContactSnapped = 32,       // only through the tolerance: the ends above lie within it
};

// One pair of segments that meet: first < second for pairs within one array;
// for probes, first is the probe and second the segment.
struct SegmentContact {
  std::uint32_t first = 0;
  std::uint32_t second = 0;
  std::uint8_t kind = 0;
};

// Every pair of segments that meet (or, with tolerance > 0, whose ends lie
// within the tolerance of the other), in increasing (first, second) order.
// Candidate pairs come from a grid the segments cover along their paths
// (fracture/analysis/candidate_pairs.h); each is decided exactly. Refuses non-finite or too large coordinates, zero-length segments
// and a negative or non-finite tolerance (KestovaException).
std::vector<SegmentContact> find_contacts(const std::vector<SegmentCoordinates>& segments, double tolerance);

// Every (probe, segment) pair that meets, in increasing order; with tolerance >
// 0, also pairs closer than the tolerance (double precision). Probes may have
// zero length.
std::vector<SegmentContact> find_probe_contacts(const std::vector<SegmentCoordinates>& probes,
                                                const std::vector<SegmentCoordinates>& segments, double tolerance);

// Node kinds and branch-end kinds.
enum NodeKind : std::uint8_t { kNodeI = 0, kNodeY = 1, kNodeX = 2, kNodeE = 3 };
enum BranchEnd : std::uint8_t { kEndI = 0, kEndC = 1, kEndE = 2 };

struct NetworkTopology {
  // Per fracture.
  std::vector<std::uint8_t> in_window;        // 1 when the fracture shares a point with the window
  std::vector<std::uint8_t> start_in_window;  // 1 when its start lies in the window
  std::vector<double> clipped_length;         // length inside the window
  std::vector<std::array<double, 2>> clip;    // the part in the window as parameters along it (NaN: none)
  std::vector<std::array<std::uint8_t, 4>> sides;  // reaches the window side xmin, xmax, ymin, ymax
  std::vector<std::int64_t> cluster;          // cluster of the fracture in the window, -1 outside
  std::vector<std::uint32_t> branch_count;    // branches of the fracture in the window

  // Every contact of the whole network, and whether its meeting point (the
  // crossing point, or a touching end) lies in the window.
  std::vector<SegmentContact> contacts;
  std::vector<std::uint8_t> contact_in_window;

  // Nodes: position (the crossing point is rounded; ends are exact), kind, the
  // fracture and, for X and Y nodes, the (first) other fracture, else -1.
  std::vector<std::array<double, 2>> node_position;
  std::vector<std::uint8_t> node_kind;
  std::vector<std::int64_t> node_fracture;
  std::vector<std::int64_t> node_other;

  // Branches: end points, fracture, and the kinds of the two ends, smaller first.
  std::vector<std::array<double, 4>> branch_segment;
  std::vector<std::uint32_t> branch_fracture;
  std::vector<std::array<std::uint8_t, 2>> branch_ends;

  std::int64_t cluster_count = 0;
};

// Only the per-fracture fields (in_window ... sides, exactly as
// analyse_topology computes them): what the window holds of each fracture,
// without looking for contacts.
NetworkTopology clip_to_window(const std::vector<SegmentCoordinates>& segments, const AnalysisWindow& window);

// The topology of the network in the window (see the conventions above).
// Refuses what find_contacts refuses, and a window that is not finite with
// max > min on both axes.
NetworkTopology analyse_topology(const std::vector<SegmentCoordinates>& segments, const AnalysisWindow& window,
                                 double tolerance);

}  // namespace kest
