/*
 * Checks boxes, segments and the distance between segments on small figures whose answers can be
 * worked out by hand. Each test builds its own objects, so no state passes between tests and their
 * order is free. Results that must be exact, such as zero for touching segments, are compared
 * exactly; computed lengths allow a few ulps.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "geometry/bounding_box.h"
#include "geometry/segment.h"
#include "geometry/segment_distance.h"
#include "geometry/sphere.h"

namespace kest {
namespace {

TEST(BoundingBox, ContainsIsClosed) {
  const BoundingBox<2> box(Point<2>(0.0, 0.0), Point<2>(10.0, 5.0));
  EXPECT_TRUE(box.contains(Point<2>(0.0, 0.0)));
  EXPECT_TRUE(box.contains(Point<2>(10.0, 5.0)));
  EXPECT_FALSE(box.contains(Point<2>(10.0000001, 1.0)));
  // Every comparison with NaN is false, so a test written as "not outside" would wrongly let this
  // point in.
  EXPECT_FALSE(box.contains(Point<2>(std::nan(""), 1.0)));
}

TEST(BoundingBox, VolumeExtendsAndShortestSide) {
  BoundingBox<2> box(Point<2>(0.0, 0.0), Point<2>(10.0, 4.0));
  EXPECT_DOUBLE_EQ(box.n_volume(), 40.0);
  EXPECT_EQ(std::get<0>(box.smallest_length()), 1);
  EXPECT_DOUBLE_EQ(std::get<1>(box.smallest_length()), 4.0);
  // Each side moves out by 2.5, so the upper corner (10, 4) becomes (12.5, 6.5).
  box.extends(2.5);
  EXPECT_EQ(box.min(), Point<2>(-2.5, -2.5));
  EXPECT_EQ(box.max(), Point<2>(12.5, 6.5));
  const BoundingBox<3> cube(Point<3>(0.0, 0.0, 0.0), Point<3>(1.0, 2.0, 3.0));
  EXPECT_DOUBLE_EQ(cube.n_volume(), 6.0);
}

TEST(BoundingBox, InvertedOrDegenerateBoxHasNoPositiveVolume) {
  // Both sides are -10 here; their plain product would be +100 and pass for a real box.
  EXPECT_LT(BoundingBox<2>(Point<2>(10.0, 10.0), Point<2>(0.0, 0.0)).n_volume(), 0.0);
  EXPECT_LT(BoundingBox<2>(Point<2>(10.0, 0.0), Point<2>(0.0, 10.0)).n_volume(), 0.0);
  EXPECT_EQ(BoundingBox<2>(Point<2>(0.0, 0.0), Point<2>(10.0, 0.0)).n_volume(), 0.0);
}

TEST(Segment, LengthSetPointAndText) {
  OwnerSegment<2> segment(Point<2>(0.0, 0.0), Point<2>(3.0, 4.0));
  EXPECT_DOUBLE_EQ(segment.length(), 5.0);
  segment.set_point(1, Point<2>(0.1, -2.0));
  EXPECT_EQ(segment.string(), "LINESTRING (0 0, 0.1 -2)");
  EXPECT_EQ(Point<2>(1.5, 1.0 / 3.0).string(), "(1.5, 0.3333333333333333)");
}

TEST(SegmentDistance, TouchingCrossingAndApart) {
  const OwnerSegment<2> a(Point<2>(0.0, 0.0), Point<2>(10.0, 0.0));
  EXPECT_EQ(segment_distance(a, OwnerSegment<2>(Point<2>(5.0, -1.0), Point<2>(5.0, 1.0))), 0.0);
  EXPECT_EQ(segment_distance(a, OwnerSegment<2>(Point<2>(10.0, 0.0), Point<2>(12.0, 3.0))), 0.0);
  EXPECT_DOUBLE_EQ(segment_distance(a, OwnerSegment<2>(Point<2>(5.0, 2.0), Point<2>(5.0, 3.0))), 2.0);
  // The nearest points are the ends (10, 0) and (13, 4): offsets 3 and 4, distance 5.
  EXPECT_DOUBLE_EQ(segment_distance(a, OwnerSegment<2>(Point<2>(13.0, 4.0), Point<2>(20.0, 4.0))), 5.0);
  const BoundingBox<2> envelope = segment_envelope(OwnerSegment<2>(Point<2>(3.0, 1.0), Point<2>(-1.0, 2.0)));
  EXPECT_EQ(envelope.min(), Point<2>(-1.0, 1.0));
  EXPECT_EQ(envelope.max(), Point<2>(3.0, 2.0));
}

}  // namespace
}  // namespace kest
