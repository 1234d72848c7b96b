#include "stochastic/object_neighborhood.h"

#include <cmath>
#include <limits>
#include <utility>

#include <boost/geometry.hpp>
#include <boost/geometry/geometries/box.hpp>
#include <boost/geometry/geometries/point.hpp>
#include <boost/geometry/index/rtree.hpp>
#include <boost/iterator/function_output_iterator.hpp>

#include "basic/kestova_exception.h"

namespace kest {

namespace bg = boost::geometry;
namespace bgi = boost::geometry::index;

template <std::size_t N>
struct ObjectNeighborhood<N>::Impl {
  using BoostPoint = bg::model::point<double, N, bg::cs::cartesian>;
  using BoostBox = bg::model::box<BoostPoint>;
  using Value = std::pair<BoostBox, ObjectId>;
  using Tree = bgi::rtree<Value, bgi::quadratic<8, 4>>;

  static BoostPoint to_boost(const Point<N>& point) {
    BoostPoint result;
    set_coordinates(result, point, std::make_index_sequence<N>{});
    return result;
  }
  template <std::size_t... Axis>
  static void set_coordinates(BoostPoint& target, const Point<N>& point, std::index_sequence<Axis...>) {
    (bg::set<Axis>(target, point.value(static_cast<std::uint8_t>(Axis))), ...);
  }
  static BoostBox to_boost(const BoundingBox<N>& box) { return BoostBox(to_boost(box.min()), to_boost(box.max())); }

  Tree tree;
};

template <std::size_t N>
ObjectNeighborhood<N>::ObjectNeighborhood() : impl_(std::make_unique<Impl>()) {}

template <std::size_t N>
ObjectNeighborhood<N>::ObjectNeighborhood(const ObjectNeighborhood& other)
    : impl_(std::make_unique<Impl>(*other.impl_)) {}

template <std::size_t N>
ObjectNeighborhood<N>::ObjectNeighborhood(ObjectNeighborhood&& other)
    : impl_(std::exchange(other.impl_, std::make_unique<Impl>())) {}

template <std::size_t N>
ObjectNeighborhood<N>& ObjectNeighborhood<N>::operator=(const ObjectNeighborhood& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}

template <std::size_t N>
ObjectNeighborhood<N>& ObjectNeighborhood<N>::operator=(ObjectNeighborhood&& other) noexcept {
  if (this != &other) std::swap(impl_, other.impl_);
  return *this;
}

template <std::size_t N>
ObjectNeighborhood<N>::~ObjectNeighborhood() = default;

template <std::size_t N>
void ObjectNeighborhood<N>::insert(const BoundingBox<N>& box, const ObjectId& id) {
  impl_->tree.insert(typename Impl::Value(Impl::to_boost(box), id));
}

template <std::size_t N>
void ObjectNeighborhood<N>::remove(const BoundingBox<N>& box, const ObjectId& id) {
  if (impl_->tree.remove(typename Impl::Value(Impl::to_boost(box), id)) == 0) {
    throw KestovaException("[ObjectNeighborhood] No index entry for ", id.string(), " in box ", box.string());
  }
}

template <std::size_t N>
void ObjectNeighborhood<N>::query(const BoundingBox<N>& box, absl::FunctionRef<void(const ObjectId&)> visit) const {
  impl_->tree.query(bgi::intersects(Impl::to_boost(box)),
                    boost::make_function_output_iterator(
                        [&visit](const typename Impl::Value& value) { visit(value.second); }));
}

template <std::size_t N>
std::size_t ObjectNeighborhood<N>::size() const {
  return impl_->tree.size();
}

template <std::size_t N>
void ObjectNeighborhood<N>::clear() {
  impl_->tree.clear();
}

template <std::size_t N>
BoundingBox<N> grown_search_box(const BoundingBox<N>& box, double distance) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  Point<N> low = box.min();
  Point<N> high = box.max();
  for (std::size_t axis = 0; axis < N; ++axis) {
    const auto a = static_cast<std::uint8_t>(axis);
    // Each subtraction/addition is rounded to nearest; one step outwards makes
    // the search box contain the exact grown box.
    low.set_value(a, std::nextafter(low.value(a) - distance, -kInf));
    high.set_value(a, std::nextafter(high.value(a) + distance, kInf));
  }
  return BoundingBox<N>(low, high);
}

template class ObjectNeighborhood<2>;
template BoundingBox<2> grown_search_box<2>(const BoundingBox<2>&, double);

}  // namespace kest
