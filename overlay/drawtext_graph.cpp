#include "overlay/drawtext_graph.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/font_path.h"
#include "common/log.h"
#include "common/options.h"
#include "overlay/drawtext_escaping.h"
#include "overlay/text_slots.h"

namespace stellwick {

char* filter_descr = nullptr;
AVFilterGraph* filter_graph = nullptr;
AVFilterContext* buffersrc_ctx = nullptr;
AVFilterContext* buffersink_ctx = nullptr;
const char* overlay_font_path = font_file_path;

namespace {

// The text part is one of two: a text the graph is built with, drawn as it is and never
// evaluated (expansion=none), or a frame metadata entry the picture brings, whose value is
// drawn as it is too (the filter expands the description's text, never the value).
constexpr const char* kTopFormat =
    "drawtext=fontcolor=white:fontfile=%s:shadowx=2:shadowy=2:fix_bounds=1:fontsize=%d:x=%d:y=%d"
    ":expansion=%s:text='%s'";
constexpr const char* kNameFormat =
    "drawtext=fontcolor=white:fontfile=%s:shadowx=2:shadowy=2:fix_bounds=1:fontsize=%d:x=%d:y=%d-text_h"
    ":expansion=%s:text='%s'";
constexpr const char* kDtimeFormat =
    "drawtext=fontcolor=white:fontfile=%s:shadowx=2:shadowy=2:fix_bounds=1:fontsize=%d:x=%d-text_w:y=%d-text_h"
    ":expansion=%s:text='%s'";

// Each slot's metadata key, and the text option that draws it.
constexpr const char* kSlotKeys[] = {"stellwick_top", "stellwick_name", "stellwick_dtime"};
constexpr const char* kSlotReferences[] = {"%{metadata\\:stellwick_top}", "%{metadata\\:stellwick_name}",
                                           "%{metadata\\:stellwick_dtime}"};
overlay_slot* const kSlots[] = {&top_slot, &name_slot, &dtime_slot};

bool graph_built = false;       // the last build succeeded: only then is the graph fed
// The text filter draws full-range white only into the formats that say full range
// themselves: an 8-bit picture whose stream says full range goes through the graph as that
// format's full-range twin, whose planes are the same.
AVPixelFormat drawn_from = AV_PIX_FMT_NONE, drawn_as = AV_PIX_FMT_NONE;
AVFrame* filtered = nullptr;    // the sink's picture, until it replaces the caller's
// The description the allocated graph was built from. It outlives filter_descr across
// pictures without text, so the same texts coming back find their graph still there.
char* graph_descr = nullptr;

// Settles a slot for this picture; returns the text to draw, or null for no filter.
const char* settle_slot(overlay_slot* slot) {
  char* pending = slot->pending_text;
  slot->pending_text = nullptr;
  if (!pending || pending[0] == '\0') {
    free(pending);
    free(slot->last_text);
    slot->last_text = nullptr;
    return nullptr;
  }
  if (slot->last_text && strcmp(slot->last_text, pending) == 0) {
    free(pending);
  } else {
    free(slot->last_text);
    slot->last_text = pending;
  }
  return slot->last_text;
}

// Whether a slot text reaches the graph with each picture rather than in its description.
// The filter reorders and joins the characters of right-to-left scripts (it shapes them)
// only in the text it is built with, so only plain ASCII, which shaping leaves as it is,
// can be handed over per picture and drawn the same.
bool drawn_per_picture(const char* text) {
  for (const char* p = text; *p != '\0'; ++p)
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
  return true;
}

// Takes this picture's per-picture texts off the frame's metadata.
void remove_picture_texts(AVFrame* frame) {
  for (const char* key : kSlotKeys) av_dict_set(&frame->metadata, key, nullptr, 0);
}

// Puts the per-picture texts of the settled slots on the frame; false when the metadata
// could not be allocated (nothing of ours is left on the frame then).
bool put_picture_texts(AVFrame* frame) {
  for (int i = 0; i < 3; ++i) {
    const char* text = kSlots[i]->last_text;
    if (!text || !drawn_per_picture(text)) continue;
    if (av_dict_set(&frame->metadata, kSlotKeys[i], unescape_drawtext_text(text).c_str(), 0) < 0) {
      remove_picture_texts(frame);
      return false;
    }
  }
  return true;
}

void free_graph() {
  avfilter_graph_free(&filter_graph);
  buffersrc_ctx = nullptr;
  buffersink_ctx = nullptr;
  graph_built = false;
  free(graph_descr);
  graph_descr = nullptr;
  drawn_from = drawn_as = AV_PIX_FMT_NONE;
}

AVPixelFormat full_range_twin(AVPixelFormat f) {
  switch (f) {
    case AV_PIX_FMT_YUV420P: return AV_PIX_FMT_YUVJ420P;
    case AV_PIX_FMT_YUV422P: return AV_PIX_FMT_YUVJ422P;
    case AV_PIX_FMT_YUV444P: return AV_PIX_FMT_YUVJ444P;
    default: return AV_PIX_FMT_NONE;
  }
}

}  // namespace

char* compose_drawtext_filters(const AVCodecContext* dec_ctx) {
  const int font_size = opt_font_size;
  struct filter_text {
    const char* format;
    int x;
    int y;
    const char* expansion;
    const char* text;
  } filters[] = {
      {kTopFormat, 10, 10, "none", settle_slot(&top_slot)},
      {kNameFormat, 10, dec_ctx->height - 10, "none", settle_slot(&name_slot)},
      {kDtimeFormat, dec_ctx->width - 10, dec_ctx->height - 10, "none", settle_slot(&dtime_slot)},
  };
  for (int i = 0; i < 3; ++i) {
    if (!filters[i].text || !drawn_per_picture(filters[i].text)) continue;
    filters[i].expansion = "normal";
    filters[i].text = kSlotReferences[i];
  }

  // Measured first, so the description is the one allocation made here.
  size_t total = 0;
  for (const filter_text& f : filters) {
    if (!f.text) continue;
    if (total > 0) ++total;  // the comma
    total += static_cast<size_t>(snprintf(nullptr, 0, f.format, overlay_font_path, font_size, f.x, f.y, f.expansion, f.text));
  }
  char* descr = static_cast<char*>(alloc_or_die(total + 1));
  size_t len = 0;
  descr[0] = '\0';
  for (const filter_text& f : filters) {
    if (!f.text) continue;
    if (len > 0) descr[len++] = ',';
    len += static_cast<size_t>(
        snprintf(descr + len, total + 1 - len, f.format, overlay_font_path, font_size, f.x, f.y, f.expansion, f.text));
  }
  return descr;
}

int build_drawtext_graph(const AVCodecContext* dec_ctx, AVRational stream_time_base) {
  const AVFilter* buffersrc = avfilter_get_by_name("buffer");
  const AVFilter* buffersink = avfilter_get_by_name("buffersink");
  AVFilterInOut* outputs = avfilter_inout_alloc();
  AVFilterInOut* inputs = avfilter_inout_alloc();

  free_graph();
  filter_graph = avfilter_graph_alloc();
  if (!filter_graph || !outputs || !inputs) {
    avfilter_inout_free(&inputs);
    avfilter_inout_free(&outputs);
    return AVERROR(ENOMEM);
  }
  // None of the graph's filters works in slices: a pool of workers would only be started
  // and stopped at every rebuild.
  filter_graph->nb_threads = 1;

  const AVRational time_base =
      dec_ctx->time_base.num > 0 && dec_ctx->time_base.den > 0 ? dec_ctx->time_base : stream_time_base;
  const AVPixelFormat twin =
      dec_ctx->color_range == AVCOL_RANGE_JPEG ? full_range_twin(dec_ctx->pix_fmt) : AV_PIX_FMT_NONE;
  drawn_from = dec_ctx->pix_fmt;
  drawn_as = twin != AV_PIX_FMT_NONE ? twin : dec_ctx->pix_fmt;
  char args[512];
  snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=%d/%d:pixel_aspect=%d/%d", dec_ctx->width,
           dec_ctx->height, drawn_as, time_base.num, time_base.den, dec_ctx->sample_aspect_ratio.num,
           dec_ctx->sample_aspect_ratio.den);

  int ret = avfilter_graph_create_filter(&buffersrc_ctx, buffersrc, "in", args, nullptr, filter_graph);
  if (ret < 0) {
    log_msg(4, 0, "Cannot create buffer source");
  } else {
    ret = avfilter_graph_create_filter(&buffersink_ctx, buffersink, "out", nullptr, nullptr, filter_graph);
    if (ret < 0) log_msg(4, 0, "Cannot create buffer sink");
  }
  if (ret >= 0) {
    outputs->name = av_strdup("in");
    outputs->filter_ctx = buffersrc_ctx;
    outputs->pad_idx = 0;
    outputs->next = nullptr;
    inputs->name = av_strdup("out");
    inputs->filter_ctx = buffersink_ctx;
    inputs->pad_idx = 0;
    inputs->next = nullptr;
    if (!outputs->name || !inputs->name) {
      ret = AVERROR(ENOMEM);
    } else {
      ret = avfilter_graph_parse_ptr(filter_graph, filter_descr, &inputs, &outputs, nullptr);  // 1 on success
      if (ret < 0) log_msg(4, 0, "Cannot parse graph [%d]", -ret);
    }
  }
  if (ret >= 0) {
    ret = avfilter_graph_config(filter_graph, nullptr);
    if (ret < 0) log_msg(4, 0, "Cannot config graph [%d]", -ret);
  }
  avfilter_inout_free(&inputs);
  avfilter_inout_free(&outputs);
  return ret < 0 ? ret : 0;
}

int apply_drawtext_overlay(const AVCodecContext* dec_ctx, AVFrame* frame, AVRational stream_time_base) {
  if (access(overlay_font_path, R_OK) != 0) return 0;
  if (frame->height > 700) opt_font_size = 32;

  char* descr = compose_drawtext_filters(dec_ctx);
  if (descr[0] == '\0') {
    free(descr);
    free(filter_descr);
    filter_descr = nullptr;
    return 0;
  }
  if (!filter_descr && graph_built && graph_descr && strcmp(graph_descr, descr) == 0) {
    filter_descr = descr;  // back after pictures without text: the kept graph draws it
  } else if (!filter_descr || strcmp(filter_descr, descr) != 0) {
    free(filter_descr);
    filter_descr = descr;
    graph_built = build_drawtext_graph(dec_ctx, stream_time_base) == 0;
    if (graph_built) graph_descr = copy_text_or_die(filter_descr, strlen(filter_descr));
  } else {
    free(descr);
  }
  if (!graph_built) return 0;

  if (!filtered) {
    filtered = av_frame_alloc();
    if (!filtered) return 0;
  }
  // The texts travel with the picture's own reference into the graph and leave the
  // caller's picture and the drawn one again.
  const bool texts_put = put_picture_texts(frame);
  const bool as_twin = frame->format == drawn_from && drawn_as != drawn_from;
  if (as_twin) frame->format = drawn_as;
  const int fed = texts_put ? av_buffersrc_add_frame_flags(buffersrc_ctx, frame, AV_BUFFERSRC_FLAG_KEEP_REF) : -1;
  if (as_twin) frame->format = drawn_from;
  remove_picture_texts(frame);
  if (fed < 0) {
    log_msg(4, 0, "Error while feeding the filtergraph");
    return 0;
  }
  // Taken into a frame of its own, so a picture the sink does not give leaves the
  // caller's as it was; on success the caller's old reference goes.
  if (av_buffersink_get_frame(buffersink_ctx, filtered) < 0) return 0;
  if (as_twin && filtered->format == drawn_as) filtered->format = drawn_from;
  remove_picture_texts(filtered);
  av_frame_unref(frame);
  av_frame_move_ref(frame, filtered);
  return 1;
}

void release_drawtext_overlay() {
  release_overlay_slots();
  free(filter_descr);
  filter_descr = nullptr;
  free_graph();
  av_frame_free(&filtered);
}

}  // namespace stellwick
