#pragma once
#include "common/ffmpeg.h"

namespace stellwick {

// Draws the texts of the three overlay slots into decoded pictures with a graph of
// buffer "in", one drawtext filter per slot that has text, buffersink "out". Texts of
// plain ASCII come with each picture as frame metadata, so the description, and with it
// the graph, changes only with the slots that have text, the picture size, the font size
// and any other text, which the description carries itself. The graph is rebuilt only
// when the composed description changes; pictures without text keep the graph, and the
// same description coming back after them is drawn by it again.

extern char* filter_descr;             // description the current graph was built from; null when none
extern AVFilterGraph* filter_graph;    // replaced at every rebuild
extern AVFilterContext* buffersrc_ctx;
extern AVFilterContext* buffersink_ctx;

// The font named in every drawtext filter and checked for reading before each picture:
// the binary's font_file_path unless pointed elsewhere (tests do).
extern const char* overlay_font_path;

// The description for the slots' current texts, a new malloc'ed text (empty when no
// slot has text). Takes over the pending texts: each becomes its slot's last text or is
// released, and is null afterwards. Positions come from dec_ctx's width and height.
char* compose_drawtext_filters(const AVCodecContext* dec_ctx);

// Builds a new graph from filter_descr, freeing the previous one. The buffer source gets
// dec_ctx's size, pixel format and sample aspect ratio, and its time base when positive,
// else stream_time_base (decoders may hold 0/1, which the buffer source refuses).
// Returns 0, or the negative code of the call that failed (logged at level 4).
int build_drawtext_graph(const AVCodecContext* dec_ctx, AVRational stream_time_base);

// Runs frame (a decoded picture of dec_ctx) through the graph, composing and rebuilding
// as needed; stream_time_base is the input video stream's time_base. Returns 1 when
// frame now holds the overlaid picture (its old reference released), 0 when frame was
// left as it was: font file not readable (slots left alone), no text, a failed build for
// this description (tried once until the description changes), or a filter failure.
// A picture taller than 700 lines sets opt_font_size to 32 for the rest of the run.
int apply_drawtext_overlay(const AVCodecContext* dec_ctx, AVFrame* frame, AVRational stream_time_base);

// Releases the slot texts, filter_descr and the graph.
void release_drawtext_overlay();

}  // namespace stellwick
