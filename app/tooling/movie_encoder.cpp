/*
 * Encodes raw frames as H.264 and writes them to a QuickTime file through FFmpeg. open prepares
 * the encoder, colour conversion and file header, and returns an encoder only when all of that
 * worked. Each add converts one picture into a single reused frame, sends it to the codec and
 * drains the finished packets into the file. finish flushes the delayed frames, writes the index,
 * closes the file and syncs it to disk; after it, add is refused. All FFmpeg objects belong to
 * State, which frees them.
 */
#include "app/tooling/movie_encoder.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace tdx::app {

namespace {

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

std::unexpected<std::string> failed(const std::string& what, int code) {
  return std::unexpected("could not " + what + ": " + avError(code));
}

// The file's data and then its name in the directory reach the disk.
void syncToDisk(const std::string& path) {
  // For "/tmp/out/film.mov" this syncs the file and then "/tmp/out"; a bare "film.mov" has an
  // empty parent, so "." is opened instead. Failures are ignored.
  for (const std::string& p : {path, std::filesystem::path(path).parent_path().string()}) {
    int fd = ::open(p.empty() ? "." : p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

struct MovieEncoder::State {
  std::string path;
  EncoderSettings settings;
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVStream* stream = nullptr;
  SwsContext* scale = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  bool headerWritten = false;
  bool finished = false;

  // Also runs on a half-built State when open returns early, so members may still be null;
  // FFmpeg's free functions accept that. The file is closed first because avformat_free_context
  // does not close it.
  ~State() {
    sws_freeContext(scale);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    if (format) {
      if (format->pb) avio_closep(&format->pb);
      avformat_free_context(format);
    }
  }

  // Moves every packet the encoder has ready into the file.
  std::expected<void, std::string> drain() {
    for (;;) {
      int rc = avcodec_receive_packet(codec, packet);
      // Neither is an error: EAGAIN means the encoder wants more frames, EOF that it has been
      // flushed completely.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return failed("encode the video", rc);
      // The muxer may replace the stream's time base when the header is written. Going from 1/30
      // to 1/15360, a pts of 2 becomes 1024.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      rc = av_interleaved_write_frame(format, packet);
      if (rc < 0) return failed("write the movie", rc);
    }
  }
};

MovieEncoder::MovieEncoder(std::unique_ptr<State> state) : s_(std::move(state)) {}

// Finishes a movie the caller left open; an error here is lost, so callers who need the result
// call finish themselves.
MovieEncoder::~MovieEncoder() { finish(); }

std::expected<std::unique_ptr<MovieEncoder>, std::string> MovieEncoder::open(const std::string& path,
                                                                             const EncoderSettings& settings) {
  // YUV 4:2:0 stores one colour sample for each 2x2 block of pixels, hence the even sides.
  if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 || settings.height % 2)
    return std::unexpected("a movie needs an even width and height, not " + std::to_string(settings.width) + "x" +
                           std::to_string(settings.height));
  // The libraries' chatter would interleave with the tools' own lines.
  av_log_set_level(AV_LOG_ERROR);
  auto s = std::make_unique<State>();
  s->path = path;
  s->settings = settings;
  int rc = avformat_alloc_output_context2(&s->format, nullptr, "mov", path.c_str());
  if (rc < 0) return failed("make a QuickTime movie", rc);
  const AVCodec* h264 = avcodec_find_encoder_by_name("libx264");
  if (!h264) return std::unexpected("this FFmpeg has no H.264 encoder (libx264)");
  s->stream = avformat_new_stream(s->format, nullptr);
  s->codec = avcodec_alloc_context3(h264);
  if (!s->stream || !s->codec) return std::unexpected("out of memory for the movie");

  AVCodecContext* c = s->codec;
  c->width = settings.width;
  c->height = settings.height;
  c->time_base = AVRational{1, settings.fps};
  c->framerate = AVRational{settings.fps, 1};
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  c->thread_count = settings.threads;
  c->color_primaries = AVCOL_PRI_BT709;
  c->color_trc = AVCOL_TRC_BT709;
  c->colorspace = AVCOL_SPC_BT709;
  c->color_range = AVCOL_RANGE_MPEG;
  // Must be set before the codec is opened: QuickTime keeps the codec's parameter sets in the file
  // header, not in the packets.
  if (s->format->oformat->flags & AVFMT_GLOBALHEADER) c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(c->priv_data, "preset", settings.preset.c_str(), 0);
  rc = avcodec_open2(c, h264, nullptr);
  if (rc < 0) return failed("start the H.264 encoder", rc);
  rc = avcodec_parameters_from_context(s->stream->codecpar, c);
  if (rc < 0) return failed("describe the video", rc);
  s->stream->time_base = c->time_base;

  s->scale = sws_getContext(c->width, c->height, AV_PIX_FMT_BGR0, c->width, c->height, AV_PIX_FMT_YUV420P,
                            SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!s->scale) return std::unexpected("could not convert the frames' colours");
  // Full-range RGB goes in and limited-range BT.709 comes out, matching the colour tags set on the
  // codec: white becomes luma 235, black 16. If the two disagreed, players would show shifted
  // colours.
  sws_setColorspaceDetails(s->scale, sws_getCoefficients(SWS_CS_DEFAULT), 1, sws_getCoefficients(SWS_CS_ITU709), 0,
                           0, 1 << 16, 1 << 16);
  s->frame = av_frame_alloc();
  s->packet = av_packet_alloc();
  if (!s->frame || !s->packet) return std::unexpected("out of memory for the movie");
  s->frame->format = c->pix_fmt;
  s->frame->width = c->width;
  s->frame->height = c->height;
  rc = av_frame_get_buffer(s->frame, 0);
  if (rc < 0) return failed("hold a frame", rc);

  // The file is opened only after the encoder accepted the settings, so a setup that failed
  // earlier leaves an existing file untouched.
  rc = avio_open(&s->format->pb, path.c_str(), AVIO_FLAG_WRITE);
  if (rc < 0) return failed("create " + path, rc);
  rc = avformat_write_header(s->format, nullptr);
  if (rc < 0) return failed("write the movie", rc);
  s->headerWritten = true;
  return std::unique_ptr<MovieEncoder>(new MovieEncoder(std::move(s)));
}

std::expected<void, std::string> MovieEncoder::add(const uint8_t* pixels, int stride, int64_t pts) {
  if (s_->finished) return std::unexpected("the movie is already finished");
  // The encoder may still hold the previous picture's buffer; this gives the frame a new one in
  // that case, so the conversion does not overwrite it.
  int rc = av_frame_make_writable(s_->frame);
  if (rc < 0) return failed("hold a frame", rc);
  const uint8_t* src[1] = {pixels};
  const int srcStride[1] = {stride};
  sws_scale(s_->scale, src, srcStride, 0, s_->settings.height, s_->frame->data, s_->frame->linesize);
  // Counted in units of 1/fps and must rise from call to call: at 30 fps, 45 is shown at 1.5
  // seconds.
  s_->frame->pts = pts;
  rc = avcodec_send_frame(s_->codec, s_->frame);
  if (rc < 0) return failed("encode the video", rc);
  return s_->drain();
}

std::expected<void, std::string> MovieEncoder::finish() {
  if (s_->finished) return {};
  // Set before the work, so a second call, such as the destructor's, does not write the trailer
  // again, even after a failure.
  s_->finished = true;
  std::expected<void, std::string> result;
  // A null frame tells the encoder that no more come, and it hands out the frames it was holding
  // back.
  int rc = avcodec_send_frame(s_->codec, nullptr);
  if (rc < 0)
    result = failed("encode the video", rc);
  else
    result = s_->drain();
  // The index goes in even when the encoder failed: what was written stays playable.
  if (s_->headerWritten) {
    rc = av_write_trailer(s_->format);
    if (rc < 0 && result) result = failed("finish the movie", rc);
  }
  if (s_->format->pb) {
    // Closing writes out the buffered bytes, so it has to come before the sync. Of several errors,
    // the first is the one reported.
    rc = avio_closep(&s_->format->pb);
    if (rc < 0 && result) result = failed("finish the movie", rc);
  }
  syncToDisk(s_->path);
  return result;
}

}  // namespace tdx::app
