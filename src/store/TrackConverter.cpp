/*
 * Keeps one process-wide converter factory under a mutex; each caller receives a shared reference,
 * so a factory already fetched survives its replacement or removal here.
 */
#include "store/TrackConverter.h"

#include <mutex>

namespace vd {

namespace {
std::mutex factoryMutex;
std::shared_ptr<TrackConverterFactory> installedFactory;
}  // namespace

void setTrackConverterFactory(std::shared_ptr<TrackConverterFactory> factory) {
  std::lock_guard<std::mutex> g(factoryMutex);
  installedFactory = std::move(factory);
}

std::shared_ptr<TrackConverterFactory> trackConverterFactory() {
  std::lock_guard<std::mutex> g(factoryMutex);
  return installedFactory;
}

}  // namespace vd
