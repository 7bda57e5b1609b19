// Encodes frames into an H.264 QuickTime movie file through FFmpeg's
// libraries (libx264 for the video, the "mov" muxer for the file). Used from
// one thread at a time: the recorder's encoding thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace tdx::app {

struct EncoderSettings {
  int width = 0;   // even
  int height = 0;  // even
  int fps = 30;
  // x264's speed for quality trade and its own worker threads (1: it
  // encodes on the calling thread only).
  std::string preset = "veryfast";
  int threads = 1;
};

class MovieEncoder {
 public:
  // Creates the file and writes the movie's header. The error is a sentence.
  static std::expected<std::unique_ptr<MovieEncoder>, std::string> open(const std::string& path,
                                                                        const EncoderSettings& settings);
  // Finishes the file when finish was not called.
  ~MovieEncoder();
  MovieEncoder(const MovieEncoder&) = delete;
  MovieEncoder& operator=(const MovieEncoder&) = delete;

  // One frame of 32-bit pixels in memory order B, G, R, X (QImage's RGB32),
  // stride bytes per row, shown from frame number pts on.
  std::expected<void, std::string> add(const uint8_t* pixels, int stride, int64_t pts);
  // Writes the few frames the encoder still holds, the movie's index, and
  // flushes the file to disk. Once; later calls do nothing.
  std::expected<void, std::string> finish();

 private:
  struct State;
  explicit MovieEncoder(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace tdx::app
