#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace kest {

// Which output files a run writes, under which names and in which folder.
// A plain value: copied wherever it is stored, never validated here.
struct SimulationPrinterConfigurator {
  SimulationPrinterConfigurator();

  bool print_statistics = true;
  std::string statistics_filename = "statistics.txt";
  bool print_statistics_summary = true;
  std::string statistics_summary_filename = "statistics_summary.txt";
  bool print_realisations = true;
  std::string realisations_prefix = "pattern_";
  std::uint32_t realisations_print_frequency = 100;
  // The working directory of the process when the record was built.
  std::string output_folder;

  // Multi-line description: the folder, then one line per enabled output.
  std::string string() const;
};

// An optional value kept in heap storage that a holder outside may share (the
// Python view of SimulationConfigurator.printer does), so that emptying or
// destroying the optional never leaves such a holder dangling: it keeps the
// last value. Otherwise it behaves as std::optional: copies are deep (a copy
// never shares the value), assigning to an engaged optional assigns in place
// (sharing holders see the new value), and emptying drops this optional's
// share only.
template <typename T>
class ShareableOptional {
 public:
  ShareableOptional() noexcept = default;
  // Implicit, as std::optional's.
  ShareableOptional(std::nullopt_t) noexcept {}
  ShareableOptional(const T& value) : storage_(std::make_shared<T>(value)) {}
  ShareableOptional(T&& value) : storage_(std::make_shared<T>(std::move(value))) {}
  ShareableOptional(const ShareableOptional& other)
      : storage_(other.storage_ ? std::make_shared<T>(*other.storage_) : nullptr) {}
  // Takes the storage along; the moved-from optional is empty.
  ShareableOptional(ShareableOptional&& other) noexcept = default;
  ~ShareableOptional() = default;

  ShareableOptional& operator=(std::nullopt_t) noexcept {
    storage_.reset();
    return *this;
  }
  ShareableOptional& operator=(const T& value) {
    if (storage_) {
      *storage_ = value;
    } else {
      storage_ = std::make_shared<T>(value);
    }
    return *this;
  }
  ShareableOptional& operator=(T&& value) {
    if (storage_) {
      *storage_ = std::move(value);
    } else {
      storage_ = std::make_shared<T>(std::move(value));
    }
    return *this;
  }
  ShareableOptional& operator=(const ShareableOptional& other) {
    if (!other.storage_) return *this = std::nullopt;
    if (this != &other) *this = *other.storage_;
    return *this;
  }
  ShareableOptional& operator=(ShareableOptional&& other) {
    if (!other.storage_) return *this = std::nullopt;
    if (this != &other) *this = std::move(*other.storage_);
    return *this;
  }

  bool has_value() const noexcept { return storage_ != nullptr; }
  explicit operator bool() const noexcept { return has_value(); }
  // The value; the optional must hold one.
  T& operator*() { return *storage_; }
  const T& operator*() const { return *storage_; }
  T* operator->() { return storage_.get(); }
  const T* operator->() const { return storage_.get(); }
  void reset() noexcept { storage_.reset(); }

  // The storage of the value (null when empty), for a holder that must keep
  // it alive.
  const std::shared_ptr<T>& storage() const noexcept { return storage_; }

 private:
  std::shared_ptr<T> storage_;
};

// The counts of a run and its optional output configuration (no files at all
// when the printer is empty).
struct SimulationConfigurator {
  std::uint32_t realizations = 1000;
  std::uint32_t metropolis_hasting_steps = 1000;
  std::uint32_t burn_in_steps = 1000;
  // Shareable so that Python can hold a view of the printer configuration
  // that stays valid when the printer is emptied.
  ShareableOptional<SimulationPrinterConfigurator> printer;

  // Multi-line description: the three counts, then the printer's description if any.
  std::string string() const;
};

}  // namespace kest
