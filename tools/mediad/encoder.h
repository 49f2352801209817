// Turns a stream's PCM into its frames: one call, one frame.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "open_params.h"
#include "options.h"
#include "source.h"

namespace zelaudio::mediad {

class Encoder {
 public:
  virtual ~Encoder() = default;
  // Writes the next frame into `out` (replacing its contents); false when
  // the input has ended and no frame is left.
  virtual bool next_frame(PcmSource &source, std::vector<std::uint8_t> &out) = 0;
  // Samples of audio in each frame, at the encoding rate.
  int frame_samples() const { return frame_samples_; }
  // The rate the audio is encoded at (the stream's, except Opus at 32000).
  int encoding_rate() const { return encoding_rate_; }

 protected:
  Encoder(int frame_samples, int encoding_rate)
      : frame_samples_(frame_samples), encoding_rate_(encoding_rate) {}

 private:
  int frame_samples_;
  int encoding_rate_;
};

// The encoder for a validated request, or null with a one-line reason.
std::unique_ptr<Encoder> make_encoder(const OpenRequest &request, const Options &options,
                                      std::string &error);

// The rate a request's audio is encoded at.
int encoding_rate(const OpenRequest &request);

}  // namespace zelaudio::mediad
