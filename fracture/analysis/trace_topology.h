#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "fracture/exact_segment_predicates.h"

// Topology of a map of traces (polylines) inside a target area (polygons with
// holes, or a circle), as field maps are analysed.
//
// A trace is one fracture made of consecutive pieces (straight segments, each
// starting where the previous one ends). Its interior vertices are not nodes
// and its length is the polyline's. Traces are clipped to the area: a trace
// that leaves and re-enters becomes several clipped traces, each with its own
// two ends; an end made by the boundary lies on it.
//
// Meetings: two clipped traces meet where a piece of one shares a point with a
// piece of the other (exact test), or where an end of one lies within the
// tolerance of the other. Meetings of one pair of traces found through
// several pieces at one place (a vertex on the other trace, an overshooting
// end) are one meeting: one crossing (X) or one abutment per meeting of two
// traces.
//
// Two conventions:
// - kWindow (the convention of analyse_topology, for traces): every trace end
//   is an I node, a Y node (it lies on another trace, within a distance <= the
//   tolerance) or, when the boundary made it and nothing meets it there, an E
//   node; every meeting of two trace interiors is an X node.
// - kField (what outcrop-analysis tools report, snap threshold s = tolerance):
//   clipped traces not longer than 2 s are artefacts and dropped; an end
//   closer than s (strictly) to the boundary is E whatever else meets there;
//   an end closer than s (strictly) to another trace is Y; two ends meeting
//   only each other (a V) are two I nodes; four or more ends at one point are
//   one X node; every meeting of two trace interiors is an X node. Branches
//   not longer than 2 s are dropped; a branch end closer than s to the
//   boundary is E.
// Branches are the parts of each clipped trace between consecutive distinct
// node positions along it; their ends are I (a free end), C (a node where the
// trace meets another) or E (the boundary).
namespace kest {

// The target area: polygons as rings (exterior rings and their holes, under
// the even-odd rule within each polygon; rings must not cross), or a circle
// when `radius` > 0. Polygons may touch one another: a point is inside when
// it is inside any polygon, and a trace passing from one polygon into a
// neighbouring one is not cut there.
struct TargetArea {
  std::vector<std::vector<exact::Xy>> rings;
  std::vector<std::uint32_t> ring_polygon;  // the polygon of each ring; empty: all rings one polygon
  exact::Xy centre;
  double radius = 0.0;
};

enum class TopologyConvention : std::uint8_t { kWindow = 0, kField = 1 };

struct TraceTopology {
  // Clipped traces: their pieces (in order along each trace), the clipped trace
  // of each piece, and per clipped trace the source trace, its length, how many
  // of its ends lie on the boundary (0, 1 or 2) and whether it was dropped as
  // an artefact (field convention; dropped traces have no nodes or branches).
  std::vector<std::array<double, 4>> pieces;
  std::vector<std::uint32_t> piece_trace;
  std::vector<std::uint32_t> source;
  std::vector<double> length;
  std::vector<std::uint8_t> ends_cut;
  std::vector<std::uint8_t> dropped;

  // Per source trace: its length inside the area, and whether its start lies
  // inside (closed).
  std::vector<double> source_length_inside;
  std::vector<std::uint8_t> source_start_inside;

  // Nodes: position, kind (NodeKind of network_analysis.h: 0 I, 1 Y, 2 X, 3 E),
  // the clipped trace and, for X and Y nodes, the (first) other one, else -1.
  std::vector<std::array<double, 2>> node_position;
  std::vector<std::uint8_t> node_kind;
  std::vector<std::int64_t> node_trace;
  std::vector<std::int64_t> node_other;

  // Branches: end points, length along the trace, clipped trace, and the kinds
  // of the two ends (BranchEnd: 0 I, 1 C, 2 E), smaller first.
  std::vector<std::array<double, 4>> branch_segment;
  std::vector<double> branch_length;
  std::vector<std::uint32_t> branch_trace;
  std::vector<std::array<std::uint8_t, 2>> branch_ends;

  // Meetings of two clipped traces (first < second) and whether both pass
  // through the meeting point (a crossing).
  std::vector<std::array<std::uint32_t, 2>> meeting_pair;
  std::vector<std::uint8_t> meeting_crossing;

  // Cluster of every clipped trace (traces joined by meetings), in the order
  // of their first trace; -1 for dropped traces.
  std::vector<std::int64_t> cluster;
  std::int64_t cluster_count = 0;
};

// Clips the traces (pieces, and the trace of each piece: consecutive, joined)
// to the area and analyses their topology in the given convention. Refuses
// (KestovaException) non-finite or too large coordinates, zero-length pieces,
// pieces of one trace that are not consecutive or not joined, a negative or
// non-finite tolerance, an area without rings or with a ring of fewer than 3
// vertices, a circle with a radius that is not finite.
TraceTopology analyse_traces(const std::vector<std::array<double, 4>>& pieces,
                             const std::vector<std::uint32_t>& trace, const TargetArea& area, double tolerance,
                             TopologyConvention convention);

}  // namespace kest
