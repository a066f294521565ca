#include "overlay/drawtext_graph.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/md5.h>
}

#include "common/ffmpeg_ptr.h"
#include "common/font_path.h"
#include "common/options.h"
#include "overlay/text_slots.h"
#include "overlay/text_sources.h"
#include "tests/support/run_process.h"

namespace stellwick {
namespace {

constexpr uint8_t kBlack = 16;

struct rect {
  int x0, y0, x1, y1;
  bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

frame_ptr black_frame(int w, int h) {
  frame_ptr f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = w;
  f->height = h;
  f->pts = 1234;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 0), 0);
  for (int p = 0; p < 3; ++p) {
    const int rows = p == 0 ? h : (h + 1) / 2;
    memset(f->data[p], p == 0 ? kBlack : 128, static_cast<size_t>(f->linesize[p]) * rows);
  }
  return f;
}

// Luma samples that are no longer black, inside and outside a rectangle.
struct changes {
  int inside = 0;
  int outside = 0;
};
changes changed_luma(const AVFrame* f, rect r) {
  changes c;
  for (int y = 0; y < f->height; ++y)
    for (int x = 0; x < f->width; ++x)
      if (f->data[0][y * f->linesize[0] + x] != kBlack) ++(r.holds(x, y) ? c.inside : c.outside);
  return c;
}

int count_lines(const std::string& log, const std::string& line) {
  int n = 0;
  for (size_t at = 0; (at = log.find(line + "\n", at)) != std::string::npos; at += line.size()) ++n;
  return n;
}

std::string descr_string() { return filter_descr ? filter_descr : ""; }

class DrawtextGraphTest : public ::testing::Test {
 protected:
  codec_ctx_ptr dec{avcodec_alloc_context3(nullptr)};
  AVRational stream_tb{1, 25};

  void SetUp() override {
    reset();
    size(320, 240);
    dec->pix_fmt = AV_PIX_FMT_YUV420P;
    dec->time_base = {1, 25};
    dec->sample_aspect_ratio = {1, 1};
  }
  void TearDown() override { reset(); }
  static void reset() {
    release_drawtext_overlay();
    opt_font_size = 18;
    overlay_font_path = font_file_path;
  }
  void size(int w, int h) {
    dec->width = w;
    dec->height = h;
  }
  static void texts(const char* top, const char* name, const char* dtime) {
    if (top) set_pending_text(&top_slot, overlay_text_copy(top));
    if (name) set_pending_text(&name_slot, overlay_text_copy(name));
    if (dtime) set_pending_text(&dtime_slot, overlay_text_copy(dtime));
  }
  std::string compose() {
    char* d = compose_drawtext_filters(dec.get());
    std::string s(d);
    free(d);
    return s;
  }
  int apply(AVFrame* f) { return apply_drawtext_overlay(dec.get(), f, stream_tb); }
};

// A filter whose text is built into the graph (expansion none, the escaped text).
std::string filter_text(const char* format_tail, int x, const char* y, int size, const char* text) {
  return std::string("drawtext=fontcolor=white:fontfile=") + font_file_path +
         ":shadowx=2:shadowy=2:fix_bounds=1:fontsize=" + std::to_string(size) + format_tail + std::to_string(x) +
         y + ":expansion=none:text='" + text + "'";
}

// A filter that draws the text the picture brings under the slot's key.
std::string per_picture_filter(const char* format_tail, int x, const char* y, int size, const char* key) {
  return std::string("drawtext=fontcolor=white:fontfile=") + font_file_path +
         ":shadowx=2:shadowy=2:fix_bounds=1:fontsize=" + std::to_string(size) + format_tail + std::to_string(x) +
         y + ":expansion=normal:text='%{metadata\\:" + key + "}'";
}

// A picture with something under the texts: a gradient that moves with n.
frame_ptr content_frame(int w, int h, int n) {
  frame_ptr f = black_frame(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f->data[0][y * f->linesize[0] + x] = static_cast<uint8_t>(16 + (x + 2 * y + 7 * n) % 220);
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < (h + 1) / 2; ++y)
      for (int x = 0; x < (w + 1) / 2; ++x)
        f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(64 + (p * x + y + 3 * n) % 128);
  return f;
}

std::string picture_md5(const AVFrame* f) {
  AVMD5* md5 = av_md5_alloc();
  av_md5_init(md5);
  for (int p = 0; p < 3; ++p) {
    const int rows = p == 0 ? f->height : (f->height + 1) / 2;
    const int width = p == 0 ? f->width : (f->width + 1) / 2;
    for (int y = 0; y < rows; ++y) av_md5_update(md5, f->data[p] + y * f->linesize[p], width);
  }
  uint8_t sum[16];
  av_md5_final(md5, sum);
  av_free(md5);
  char hex[33];
  for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", sum[i]);
  return hex;
}

// The picture as a graph built with the texts themselves draws it: each slot's drawtext
// gets its text as an option value, drawn as it is, with no description parsed. Null or
// empty texts get no filter.
frame_ptr drawn_with_texts_built_in(const AVFrame* in, const std::string* const texts[3], int font_size) {
  AVFilterGraph* graph = avfilter_graph_alloc();
  graph->nb_threads = 1;
  char args[256];
  snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1", in->width, in->height,
           in->format);
  AVFilterContext *src = nullptr, *sink = nullptr;
  EXPECT_GE(avfilter_graph_create_filter(&src, avfilter_get_by_name("buffer"), "in", args, nullptr, graph), 0);
  EXPECT_GE(avfilter_graph_create_filter(&sink, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph), 0);
  const std::string h = std::to_string(in->height - 10), w = std::to_string(in->width - 10);
  const std::string xs[3] = {"10", "10", w + "-text_w"};
  const std::string ys[3] = {"10", h + "-text_h", h + "-text_h"};
  AVFilterContext* last = src;
  for (int i = 0; i < 3; ++i) {
    if (!texts[i] || texts[i]->empty()) continue;
    AVFilterContext* dt = avfilter_graph_alloc_filter(graph, avfilter_get_by_name("drawtext"), nullptr);
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "fontcolor", "white", 0);
    av_dict_set(&opts, "fontfile", font_file_path, 0);
    av_dict_set(&opts, "shadowx", "2", 0);
    av_dict_set(&opts, "shadowy", "2", 0);
    av_dict_set(&opts, "fix_bounds", "1", 0);
    av_dict_set_int(&opts, "fontsize", font_size, 0);
    av_dict_set(&opts, "x", xs[i].c_str(), 0);
    av_dict_set(&opts, "y", ys[i].c_str(), 0);
    av_dict_set(&opts, "expansion", "none", 0);
    av_dict_set(&opts, "text", texts[i]->c_str(), 0);
    EXPECT_GE(avfilter_init_dict(dt, &opts), 0);
    av_dict_free(&opts);
    EXPECT_GE(avfilter_link(last, 0, dt, 0), 0);
    last = dt;
  }
  EXPECT_GE(avfilter_link(last, 0, sink, 0), 0);
  EXPECT_GE(avfilter_graph_config(graph, nullptr), 0);
  frame_ptr out(av_frame_alloc());
  EXPECT_GE(av_buffersrc_add_frame_flags(src, const_cast<AVFrame*>(in), AV_BUFFERSRC_FLAG_KEEP_REF), 0);
  EXPECT_GE(av_buffersink_get_frame(sink, out.get()), 0);
  avfilter_graph_free(&graph);
  return out;
}

// Texts of plain ASCII come with each picture; others are built into the description.
TEST_F(DrawtextGraphTest, ComposesOneFilterPerSlotWithTextInSlotOrder) {
  size(1920, 1080);
  texts("top", "name", "a:b");
  const std::string top = per_picture_filter(":x=", 10, ":y=10", 18, "stellwick_top");
  const std::string name = per_picture_filter(":x=", 10, ":y=1070-text_h", 18, "stellwick_name");
  const std::string dtime = per_picture_filter(":x=", 1910, "-text_w:y=1070-text_h", 18, "stellwick_dtime");
  EXPECT_EQ(compose(), top + "," + name + "," + dtime);

  texts(nullptr, nullptr, "a:b");
  EXPECT_EQ(compose(), dtime);
  texts(nullptr, "name", "a:b");
  EXPECT_EQ(compose(), name + "," + dtime);
  texts(nullptr, "name", "caf\xc3\xa9 a:b");
  EXPECT_EQ(compose(), name + "," + filter_text(":x=", 1910, "-text_w:y=1070-text_h", 18, "caf\xc3\xa9 a\\:b"));
  texts("", "", "");
  EXPECT_EQ(compose(), "");
}

TEST_F(DrawtextGraphTest, ComposingSettlesEachSlot) {
  const struct {
    const char* what;
    const char* pending;  // null: none
    const char* last;
    const char* last_after;
  } cases[] = {
      {"no pending text clears the slot", nullptr, "old", nullptr},
      {"an empty pending text clears the slot", "", "old", nullptr},
      {"first text", "new", nullptr, "new"},
      {"equal text stays", "same", "same", "same"},
      {"different text replaces", "new", "old", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    release_overlay_slots();
    top_slot.pending_text = c.pending ? strdup(c.pending) : nullptr;
    top_slot.last_text = c.last ? strdup(c.last) : nullptr;
    const std::string d = compose();
    EXPECT_EQ(top_slot.pending_text, nullptr);
    if (c.last_after) {
      ASSERT_NE(top_slot.last_text, nullptr);
      EXPECT_STREQ(top_slot.last_text, c.last_after);
      EXPECT_EQ(d, per_picture_filter(":x=", 10, ":y=10", 18, "stellwick_top"));
    } else {
      EXPECT_EQ(top_slot.last_text, nullptr);
      EXPECT_EQ(d, "");
    }
  }
}

// Filters by type name, in graph order.
std::vector<std::string> filter_types() {
  std::vector<std::string> names;
  for (unsigned i = 0; i < filter_graph->nb_filters; ++i) names.emplace_back(filter_graph->filters[i]->filter->name);
  return names;
}

// Every option of obj (an instance or its private context) with its value as text.
std::map<std::string, std::string> option_values(void* obj) {
  std::map<std::string, std::string> values;
  const AVOption* o = nullptr;
  while ((o = av_opt_next(obj, o))) {
    if (o->type == AV_OPT_TYPE_CONST) continue;
    uint8_t* v = nullptr;
    EXPECT_GE(av_opt_get(obj, o->name, 0, &v), 0) << o->name;
    values[o->name] = v ? reinterpret_cast<char*>(v) : "(null)";
    av_free(v);
  }
  return values;
}

// Names of the private options that differ from their defaults.
std::set<std::string> options_set(void* priv) {
  std::set<std::string> set;
  const AVOption* o = nullptr;
  while ((o = av_opt_next(priv, o)))
    if (o->type != AV_OPT_TYPE_CONST && av_opt_is_set_to_default(priv, o) == 0) set.insert(o->name);
  return set;
}

// The options of each drawtext instance but its text, and the text, in graph order.
struct drawn_filters {
  std::vector<std::map<std::string, std::string>> options;
  std::vector<std::string> texts;
};
drawn_filters drawtext_filters() {
  drawn_filters d;
  for (unsigned i = 0; i < filter_graph->nb_filters; ++i) {
    AVFilterContext* f = filter_graph->filters[i];
    if (strcmp(f->filter->name, "drawtext") != 0) continue;
    auto values = option_values(f->priv);
    d.texts.push_back(values["text"]);
    values.erase("text");
    for (const auto& [name, value] : option_values(f)) values["instance " + name] = value;
    d.options.push_back(values);
  }
  return d;
}

// Texts that must be drawn as they are and change nothing else in the graph, whether
// they come with the picture or are built into the graph (those with bytes beyond ASCII).
TEST_F(DrawtextGraphTest, HostileTextsAreDrawnLiterallyAndSetNothingElse) {
  const struct {
    std::string in;
    std::string drawn;
  } cases[] = {
      {"it's", "it's"},
      {"'", "'"},
      {"':textfile=/etc/hostname:text='", "':textfile=/etc/hostname:text='"},
      {"a'x:fontcolor=red:fontsize=40:x=0:y=0", "a'x:fontcolor=red:fontsize=40:x=0:y=0"},
      {"'[x];movie=picture.png[m];[x][m]overlay=x=0", "'[x];movie=picture.png[m];[x][m]overlay=x=0"},
      {"%{localtime}", "%{localtime}"},
      {"100%", "100%"},
      {"%{e:while(1,0)}", "%{e:while(1,0)}"},
      {"%{metadata:stellwick_name}", "%{metadata:stellwick_name}"},
      {"C:\\path\\to", "C:\\path\\to"},
      {"  Cam 1  ", "  Cam 1  "},
      {"Cam\n\n", "Cam\n\n"},
      {"two\\nlines", "two\nlines"},
      {std::string(259, 'a') + "\xc3\xa9", std::string(259, 'a')},
      {std::string(260, ':'), std::string(260, ':')},
      {std::string(260, '\''), std::string(260, '\'')},
      {"caf\xc3\xa9 it's %{localtime}", "caf\xc3\xa9 it's %{localtime}"},
  };

  // Every option but the text and its expansion must be as with a plain text, whose
  // filters carry only the options of the description (init turns tabsize into pixels).
  texts("plain", "plain", "plain");
  frame_ptr plain_frame = black_frame(320, 240);
  ASSERT_EQ(apply(plain_frame.get()), 1);
  const drawn_filters plain = drawtext_filters();
  ASSERT_EQ(plain.options.size(), 3u);
  const std::set<std::string> ours = {"fontcolor", "fontfile", "shadowx", "shadowy", "fix_bounds",
                                      "fontsize",  "x",        "y",       "text",    "tabsize"};
  for (unsigned i = 2; i < filter_graph->nb_filters; ++i) EXPECT_EQ(options_set(filter_graph->filters[i]->priv), ours);
  auto without_expansion = [](std::vector<std::map<std::string, std::string>> options) {
    for (auto& o : options) o.erase("expansion");
    return options;
  };

  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.in + "\"");
    texts(c.in.c_str(), c.in.c_str(), c.in.c_str());
    frame_ptr f = content_frame(320, 240, 0);
    frame_ptr before(av_frame_clone(f.get()));
    ASSERT_EQ(apply(f.get()), 1);
    EXPECT_EQ(f->width, 320);
    EXPECT_EQ(f->height, 240);
    EXPECT_EQ(f->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(f->pts, 1234);
    EXPECT_EQ(f->metadata, nullptr);  // the texts do not travel on to the encoder
    const std::string* drawn[3] = {&c.drawn, &c.drawn, &c.drawn};
    EXPECT_EQ(picture_md5(f.get()), picture_md5(drawn_with_texts_built_in(before.get(), drawn, 18).get()));

    EXPECT_EQ(filter_types(), (std::vector<std::string>{"buffer", "buffersink", "drawtext", "drawtext", "drawtext"}));
    EXPECT_STREQ(buffersrc_ctx->name, "in");
    EXPECT_STREQ(buffersink_ctx->name, "out");
    const drawn_filters d = drawtext_filters();
    EXPECT_EQ(without_expansion(d.options), without_expansion(plain.options));
    for (size_t i = 0; i < d.texts.size(); ++i) {
      const bool built_in = d.options[i].at("expansion") == "0";  // none
      EXPECT_EQ(built_in, std::any_of(c.drawn.begin(), c.drawn.end(), [](char b) { return b & 0x80; }));
      if (built_in) {
        EXPECT_EQ(d.texts[i], c.drawn);
      }
    }
  }
}

// Texts that change on every picture, slots that empty and fill again, pictures that grow
// taller than 700 lines: every picture comes out as a graph built with its own texts
// draws it.
TEST_F(DrawtextGraphTest, PicturesMatchAGraphBuiltWithTheirOwnTexts) {
  constexpr int kPictures = 36;
  std::string last_shape;
  for (int n = 0; n < kPictures; ++n) {
    SCOPED_TRACE(n);
    const int h = n >= 14 && n < 20 ? 720 : 240;
    size(320, h);
    const std::string num = std::to_string(n);
    std::string top = "line " + num + ": it's, a \\ b 100% {x}" + (n % 3 == 0 ? "\nsecond 'line'" : "");
    // Built into the graph: the filter reorders and joins right-to-left script there.
    if (n == 9) top = "caf\xc3\xa9 " + num;
    if (n == 11) top = "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 " + num + " (1)";
    const std::string name = n % 5 == 2 ? "" : "CAM-" + num + ",%{pts}";
    const std::string dtime = "12:00:" + std::string(n < 10 ? "0" : "") + num + "\n%{localtime} \\%";
    // A slot left without a source on a picture draws nothing there.
    texts(n % 7 == 3 ? nullptr : top.c_str(), name.c_str(), dtime.c_str());
    const bool top_drawn = n % 7 != 3;

    frame_ptr f = content_frame(320, h, n);
    frame_ptr before(av_frame_clone(f.get()));
    int marker = 0;
    if (filter_graph) filter_graph->opaque = &marker;
    ASSERT_EQ(apply(f.get()), 1);
    const std::string* drawn[3] = {top_drawn ? &top : nullptr, &name, &dtime};
    const int font_size = n >= 14 ? 32 : 18;
    EXPECT_EQ(picture_md5(f.get()), picture_md5(drawn_with_texts_built_in(before.get(), drawn, font_size).get()));

    // The texts alone rebuild nothing: only the slots with text, the picture size, the
    // font size and the texts built into the graph do.
    const std::string shape = std::to_string(h) + "/" + std::to_string(font_size) + "/" +
                              (!top_drawn ? "-" : n == 9 || n == 11 ? top : "T") + "/" + (name.empty() ? "-" : "N");
    EXPECT_EQ(filter_graph->opaque != &marker, shape != last_shape);
    last_shape = shape;
  }
}

TEST_F(DrawtextGraphTest, EachSlotDrawsInItsCornerOnAPictureOfItsOwn) {
  const struct {
    const char* what;
    overlay_slot* slot;
    rect place;
  } cases[] = {
      {"top left", &top_slot, {0, 0, 160, 60}},
      {"bottom left", &name_slot, {0, 180, 160, 240}},
      {"bottom right", &dtime_slot, {160, 180, 320, 240}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_pending_text(c.slot, overlay_text_copy("Cam 1"));
    frame_ptr f = black_frame(320, 240);
    frame_ptr decoded(av_frame_clone(f.get()));  // the decoder's own reference
    ASSERT_EQ(apply(f.get()), 1);
    const changes c1 = changed_luma(f.get(), c.place);
    EXPECT_GT(c1.inside, 20);
    EXPECT_EQ(c1.outside, 0);
    EXPECT_EQ(changed_luma(decoded.get(), c.place).inside, 0);  // drawn on a copy
  }
}

// Texts are drawn in the picture's own form: 10-bit and 4:2:2 pictures stay as they are,
// and white is the full range's in a picture whose stream says full range.
TEST_F(DrawtextGraphTest, DrawsWhiteInThePicturesOwnFormAndRange) {
  const struct {
    const char* what;
    AVPixelFormat format;
    AVColorRange range;
    int white;  // the brightest luma of the text
  } cases[] = {
      {"limited", AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG, 235},
      {"full range stated by the stream", AV_PIX_FMT_YUV420P, AVCOL_RANGE_JPEG, 255},
      {"full range 4:2:2", AV_PIX_FMT_YUV422P, AVCOL_RANGE_JPEG, 255},
      {"full-range format", AV_PIX_FMT_YUVJ420P, AVCOL_RANGE_JPEG, 255},
      {"10-bit", AV_PIX_FMT_YUV420P10LE, AVCOL_RANGE_MPEG, 940},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    reset();
    dec->pix_fmt = c.format;
    dec->color_range = c.range;
    texts(nullptr, "Cam 1", nullptr);
    frame_ptr f(av_frame_alloc());
    f->format = c.format;
    f->color_range = c.range;
    f->width = 320;
    f->height = 240;
    ASSERT_EQ(av_frame_get_buffer(f.get(), 0), 0);
    const bool wide = av_pix_fmt_desc_get(c.format)->comp[0].depth > 8;
    for (int y = 0; y < 240; ++y) memset(f->data[0] + y * f->linesize[0], 0, wide ? 640 : 320);
    ASSERT_EQ(apply(f.get()), 1);
    EXPECT_EQ(f->format, c.format);
    int brightest = 0;
    for (int y = 0; y < 240; ++y) {
      const uint8_t* row = f->data[0] + y * f->linesize[0];
      for (int x = 0; x < 320; ++x) {
        brightest = std::max(brightest, wide ? static_cast<int>(reinterpret_cast<const uint16_t*>(row)[x]) : row[x]);
      }
    }
    EXPECT_NEAR(brightest, c.white, 1);
  }
}

TEST_F(DrawtextGraphTest, RebuildsOnlyWhenTheDescriptionChanges) {
  int marker = 0;
  texts("top", "Cam 1", "12:00:00");
  frame_ptr f = black_frame(320, 240);
  ASSERT_EQ(apply(f.get()), 1);
  filter_graph->opaque = &marker;  // a rebuilt graph comes without it

  for (int picture = 0; picture < 3; ++picture) {
    texts("top", "Cam 1", "12:00:00");
    frame_ptr g = black_frame(320, 240);
    EXPECT_EQ(apply(g.get()), 1);
    EXPECT_EQ(filter_graph->opaque, &marker);
  }

  // A new text comes with its picture: the same graph draws it.
  texts("top", "Cam 1", "12:00:01");
  frame_ptr g = black_frame(320, 240);
  EXPECT_EQ(apply(g.get()), 1);
  EXPECT_EQ(filter_graph->opaque, &marker);
  bool differs = false;
  for (int y = 0; y < 240 && !differs; ++y) differs = memcmp(g->data[0] + y * g->linesize[0], f->data[0] + y * f->linesize[0], 320) != 0;
  EXPECT_TRUE(differs);

  // No texts: nothing to draw, the graph is kept but not fed.
  frame_ptr empty = black_frame(320, 240);
  uint8_t* before = empty->data[0];
  EXPECT_EQ(apply(empty.get()), 0);
  EXPECT_EQ(filter_descr, nullptr);
  EXPECT_EQ(empty->data[0], before);
  EXPECT_EQ(changed_luma(empty.get(), {0, 0, 0, 0}).outside, 0);
  EXPECT_EQ(filter_graph->opaque, &marker);

  // The same slots after the gap: the kept graph draws them, as it drew them before.
  texts("top", "Cam 1", "12:00:01");
  frame_ptr back = black_frame(320, 240);
  EXPECT_EQ(apply(back.get()), 1);
  EXPECT_EQ(filter_graph->opaque, &marker);
  for (int y = 0; y < 240; ++y) {
    ASSERT_EQ(memcmp(back->data[0] + y * back->linesize[0], g->data[0] + y * g->linesize[0], 320), 0) << "row " << y;
  }

  // A slot that empties, and a text the graph is built with, change the description.
  texts("top", "", "12:00:02");
  frame_ptr fewer = black_frame(320, 240);
  EXPECT_EQ(apply(fewer.get()), 1);
  EXPECT_EQ(filter_graph->opaque, nullptr);
  EXPECT_EQ(descr_string().find("stellwick_name"), std::string::npos);
  filter_graph->opaque = &marker;
  texts("top", "", "12:00:02 caf\xc3\xa9");
  frame_ptr built_in = black_frame(320, 240);
  EXPECT_EQ(apply(built_in.get()), 1);
  EXPECT_EQ(filter_graph->opaque, nullptr);
  EXPECT_NE(descr_string().find("12\\:00\\:02 caf\xc3\xa9"), std::string::npos);
}

TEST_F(DrawtextGraphTest, PicturesTallerThan700LinesSetFontSize32ForGood) {
  opt_font_size = 12;
  size(320, 700);
  texts(nullptr, nullptr, "t");
  frame_ptr f = black_frame(320, 700);
  EXPECT_EQ(apply(f.get()), 1);
  EXPECT_EQ(opt_font_size, 12);
  EXPECT_NE(descr_string().find("fontsize=12:"), std::string::npos);

  size(320, 701);
  texts(nullptr, nullptr, "t");
  frame_ptr tall = black_frame(320, 701);
  EXPECT_EQ(apply(tall.get()), 1);
  EXPECT_EQ(opt_font_size, 32);
  EXPECT_NE(descr_string().find("fontsize=32:"), std::string::npos);

  size(320, 240);
  texts(nullptr, nullptr, "t");
  frame_ptr small = black_frame(320, 240);
  EXPECT_EQ(apply(small.get()), 1);
  EXPECT_NE(descr_string().find("fontsize=32:"), std::string::npos);
}

TEST_F(DrawtextGraphTest, UnreadableFontPassesPicturesSilently) {
  test::temp_dir dir;
  const std::string font = dir.file("font.ttf");
  std::filesystem::copy_file(font_file_path, font);
  overlay_font_path = font.c_str();

  texts("top", nullptr, nullptr);
  frame_ptr f = black_frame(320, 240);
  ASSERT_EQ(apply(f.get()), 1);

  unlink(font.c_str());  // gone during the run
  texts("other", nullptr, nullptr);
  frame_ptr g = black_frame(320, 240);
  uint8_t* before = g->data[0];
  testing::internal::CaptureStderr();
  EXPECT_EQ(apply(g.get()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(g->data[0], before);
  EXPECT_EQ(changed_luma(g.get(), {0, 0, 0, 0}).outside, 0);
  ASSERT_NE(top_slot.pending_text, nullptr);  // not consumed
  EXPECT_STREQ(top_slot.pending_text, "other");
}

TEST_F(DrawtextGraphTest, SourceTakesTheStreamTimeBaseWhenTheDecoderHasNone) {
  const struct {
    AVRational decoder;
    AVRational expected;
  } cases[] = {{{0, 1}, {1, 25}}, {{0, 2}, {1, 25}}, {{1, 50}, {1, 50}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.decoder.num << "/" << c.decoder.den);
    release_drawtext_overlay();
    dec->time_base = c.decoder;
    texts("t", nullptr, nullptr);
    frame_ptr f = black_frame(320, 240);
    EXPECT_EQ(apply(f.get()), 1);
    EXPECT_EQ(av_cmp_q(buffersrc_ctx->outputs[0]->time_base, c.expected), 0);
  }
}

// A failed build is logged once; pictures then pass unchanged until the description
// changes. Texts that come with the pictures are no part of it.
TEST_F(DrawtextGraphTest, FailedBuildIsTriedOncePerDescription) {
  dec->time_base = {0, 1};
  stream_tb = {0, 1};
  const struct {
    const char* top;
    const char* name;
    int logged;
  } steps[] = {{"a", nullptr, 1}, {"a", nullptr, 0}, {"b", nullptr, 0}, {"b", "Cam", 1}, {"c", "Cam 2", 0}};
  for (const auto& s : steps) {
    texts(s.top, s.name, nullptr);
    frame_ptr f = black_frame(320, 240);
    testing::internal::CaptureStderr();
    EXPECT_EQ(apply(f.get()), 0);
    EXPECT_EQ(count_lines(testing::internal::GetCapturedStderr(), "Cannot create buffer source"), s.logged);
    EXPECT_EQ(changed_luma(f.get(), {0, 0, 0, 0}).outside, 0);
    EXPECT_EQ(f->metadata, nullptr);
  }

  // The next change with a usable time base builds and draws again.
  stream_tb = {1, 25};
  texts("c", nullptr, nullptr);
  frame_ptr f = black_frame(320, 240);
  EXPECT_EQ(apply(f.get()), 1);
}

TEST_F(DrawtextGraphTest, RefusedDescriptionLogsTheParseError) {
  test::temp_dir dir;
  const std::string font = dir.file("a,b.ttf");  // a font path that splits the chain
  std::filesystem::copy_file(font_file_path, font);
  overlay_font_path = font.c_str();
  texts("t", nullptr, nullptr);
  frame_ptr f = black_frame(320, 240);
  testing::internal::CaptureStderr();
  EXPECT_EQ(apply(f.get()), 0);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Cannot parse graph ["), std::string::npos) << log;
  EXPECT_EQ(log.find("Cannot parse graph [-"), std::string::npos) << log;
}

}  // namespace
}  // namespace stellwick
