#include "overlay/drawtext_graph.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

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

std::string filter_text(const char* format_tail, int x, const char* y, int size, const char* text) {
  return std::string("drawtext=fontcolor=white:fontfile=") + font_file_path +
         ":shadowx=2:shadowy=2:fix_bounds=1:fontsize=" + std::to_string(size) + format_tail + std::to_string(x) +
         y + ":expansion=none:text='" + text + "'";
}

TEST_F(DrawtextGraphTest, ComposesOneFilterPerSlotWithTextInSlotOrder) {
  size(1920, 1080);
  texts("top", "name", "a:b");
  const std::string top = filter_text(":x=", 10, ":y=10", 18, "top");
  const std::string name = filter_text(":x=", 10, ":y=1070-text_h", 18, "name");
  const std::string dtime = filter_text(":x=", 1910, "-text_w:y=1070-text_h", 18, "a\\:b");
  EXPECT_EQ(compose(), top + "," + name + "," + dtime);

  texts(nullptr, nullptr, "a:b");
  EXPECT_EQ(compose(), dtime);
  texts(nullptr, "name", "a:b");
  EXPECT_EQ(compose(), name + "," + dtime);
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
      EXPECT_EQ(d, filter_text(":x=", 10, ":y=10", 18, c.last_after));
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

// Texts that must be drawn as they are and change nothing else in the graph.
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
      {"C:\\path\\to", "C:\\path\\to"},
      {"  Cam 1  ", "  Cam 1  "},
      {"Cam\n\n", "Cam\n\n"},
      {"two\\nlines", "two\nlines"},
      {std::string(259, 'a') + "\xc3\xa9", std::string(259, 'a')},
      {std::string(260, ':'), std::string(260, ':')},
      {std::string(260, '\''), std::string(260, '\'')},
  };

  // Every option but the text must be as with a plain text, whose filters carry only
  // the options of the description (init turns tabsize into pixels).
  texts("plain", "plain", "plain");
  frame_ptr plain_frame = black_frame(320, 240);
  ASSERT_EQ(apply(plain_frame.get()), 1);
  const drawn_filters plain = drawtext_filters();
  ASSERT_EQ(plain.options.size(), 3u);
  const std::set<std::string> ours = {"fontcolor", "fontfile", "shadowx", "shadowy", "fix_bounds", "fontsize",
                                      "x",         "y",        "expansion", "text",  "tabsize"};
  for (unsigned i = 2; i < filter_graph->nb_filters; ++i) EXPECT_EQ(options_set(filter_graph->filters[i]->priv), ours);
  EXPECT_EQ(plain.options[0].at("expansion"), "0");  // none

  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.in + "\"");
    texts(c.in.c_str(), c.in.c_str(), c.in.c_str());
    frame_ptr f = black_frame(320, 240);
    ASSERT_EQ(apply(f.get()), 1);
    EXPECT_EQ(f->width, 320);
    EXPECT_EQ(f->height, 240);
    EXPECT_EQ(f->format, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(f->pts, 1234);
    EXPECT_GT(changed_luma(f.get(), {0, 0, 0, 0}).outside, 0);

    EXPECT_EQ(filter_types(), (std::vector<std::string>{"buffer", "buffersink", "drawtext", "drawtext", "drawtext"}));
    EXPECT_STREQ(buffersrc_ctx->name, "in");
    EXPECT_STREQ(buffersink_ctx->name, "out");
    const drawn_filters d = drawtext_filters();
    EXPECT_EQ(d.texts, std::vector<std::string>(3, c.drawn));
    EXPECT_EQ(d.options, plain.options);  // expansion off: no text is ever evaluated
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

  texts("top", "Cam 1", "12:00:01");
  frame_ptr g = black_frame(320, 240);
  EXPECT_EQ(apply(g.get()), 1);
  EXPECT_EQ(filter_graph->opaque, nullptr);
  EXPECT_NE(descr_string().find("12\\:00\\:01"), std::string::npos);

  // No texts: nothing to draw, the graph is kept but not fed.
  filter_graph->opaque = &marker;
  frame_ptr empty = black_frame(320, 240);
  uint8_t* before = empty->data[0];
  EXPECT_EQ(apply(empty.get()), 0);
  EXPECT_EQ(filter_descr, nullptr);
  EXPECT_EQ(empty->data[0], before);
  EXPECT_EQ(changed_luma(empty.get(), {0, 0, 0, 0}).outside, 0);
  EXPECT_EQ(filter_graph->opaque, &marker);

  // The same texts after the gap: the kept graph draws them, as it drew them before.
  texts("top", "Cam 1", "12:00:01");
  frame_ptr back = black_frame(320, 240);
  EXPECT_EQ(apply(back.get()), 1);
  EXPECT_EQ(filter_graph->opaque, &marker);
  EXPECT_NE(descr_string().find("12\\:00\\:01"), std::string::npos);
  for (int y = 0; y < 240; ++y) {
    ASSERT_EQ(memcmp(back->data[0] + y * back->linesize[0], g->data[0] + y * g->linesize[0], 320), 0) << "row " << y;
  }

  // Other texts after a gap: built anew.
  frame_ptr gap = black_frame(320, 240);
  EXPECT_EQ(apply(gap.get()), 0);
  texts("top", "Cam 2", "12:00:01");
  frame_ptr other = black_frame(320, 240);
  EXPECT_EQ(apply(other.get()), 1);
  EXPECT_EQ(filter_graph->opaque, nullptr);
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

// A failed build is logged once; pictures then pass unchanged until the texts change.
TEST_F(DrawtextGraphTest, FailedBuildIsTriedOncePerDescription) {
  dec->time_base = {0, 1};
  stream_tb = {0, 1};
  const struct {
    const char* text;
    int logged;
  } steps[] = {{"a", 1}, {"a", 0}, {"a", 0}, {"b", 1}};
  for (const auto& s : steps) {
    texts(s.text, nullptr, nullptr);
    frame_ptr f = black_frame(320, 240);
    testing::internal::CaptureStderr();
    EXPECT_EQ(apply(f.get()), 0);
    EXPECT_EQ(count_lines(testing::internal::GetCapturedStderr(), "Cannot create buffer source"), s.logged);
    EXPECT_EQ(changed_luma(f.get(), {0, 0, 0, 0}).outside, 0);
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
