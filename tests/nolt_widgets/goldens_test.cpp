// Reviewed pictures of the timer widgets on the front display, as the run scenes place them.
// Regenerate with tests/nolt_widgets/update_goldens.sh and look at every picture that changed.
#include <flex_box.h>
#include <label.h>
#include <overview_label.h>
#include <progress_counter.h>
#include <progress_view.h>
#include <prompt_overlay.h>
#include <summary_label.h>
#include <summary_view.h>
#include <theme_picker.h>

#include <string>

#include "nolt_widgets_support.h"

namespace {

using namespace nolt_widgets_test;
using widgets_env::Env;

// Each picture is a builder plus a wait: the parameterised test below hands the builder the front
// display's screen, lets the given time pass, redraws and compares the result with the stored
// image. Builders are plain function pointers and cannot capture, so what they need comes through
// the environment and the screen.
struct Picture {
    const char* name;
    void (*build)(Env& env, Widget* screen);
    uint32_t ms;  // time that passes before the picture is taken
};

void overview(Env&, Widget* screen) { overview_label_set_intervals(overview_label_alloc(screen), 25, 5); }

// Counter and bar get the same pair, 2 and 3, so both halves of the picture show one state.
void progress(Env&, Widget* screen) {
    ProgressCounter* counter = progress_counter_alloc(screen);
    progress_counter_set_values(counter, 2, 3);
    widget_set_align(progress_counter_get_base(counter), AlignTopMid);
    widget_set_pos(progress_counter_get_base(counter), 0, 3);
    ProgressView* view = progress_view_alloc(screen);
    progress_view_set_progress(view, 2, 3, false);
    widget_set_align(progress_view_get_base(view), AlignBottomMid);
}

// The wave asset is copied before any widget is built, so it is in place when the prompt is
// created.
void next(Env& env, Widget* screen) {
    copy_asset(env, PROMPT_OVERLAY_WAVE_PATH);
    FlexBox* row = flex_box_alloc(screen);
    flex_box_set_flow(row, FlexBoxFlowRow);
    flex_box_set_align(row, FlexBoxAlignStart, FlexBoxAlignCenter);
    flex_box_set_spacing(row, 2);
    widget_set_align(flex_box_get_base(row), AlignTopMid);
    widget_set_pos(flex_box_get_base(row), 0, 3);
    label_set_text(label_alloc(flex_box_get_base(row)), "Start");
    label_set_text(label_alloc(flex_box_get_base(row)), "REST");
    ProgressView* view = progress_view_alloc(screen);
    // Here the first number passes the second, 8 against 7, while progress() stays below with 2
    // and 3.
    progress_view_set_progress(view, 8, 7, true);
    widget_set_align(progress_view_get_base(view), AlignBottomMid);
    PromptOverlay* prompt = prompt_overlay_alloc(screen);
    // The row is the animation target, so it has to exist before this call.
    prompt_overlay_set_animation_target(prompt, flex_box_get_base(row));
}

void ending(Env&, Widget* screen) {
    SummaryView* view = summary_view_alloc(screen);
    summary_view_set_cycles_count(view, 12);
    widget_set_align(summary_view_get_base(view), AlignCenter);
}

// The end of a simple run, and of an interval run of four cycles.
SummaryLabel* finish_label(Env& env, Widget* screen) {
    copy_asset(env, "/ext/apps_assets/nolt/images/tick_red_6x5.image");
    SummaryLabel* label = summary_label_alloc(screen);
    widget_set_align(summary_label_get_base(label), AlignTopMid);
    widget_set_pos(summary_label_get_base(label), 0, 5);
    // Returned so that finish_interval can set a cycle count; finish leaves the label without one.
    return label;
}

void finish(Env& env, Widget* screen) { finish_label(env, screen); }

void finish_interval(Env& env, Widget* screen) { summary_label_set_cycles_count(finish_label(env, screen), 4); }

void theme_picker(Env& env, Widget* screen) {
    copy_asset(env, NOLT_THEME_DEFAULT_BG_PATH);
    // The picker is drawn only later, after this builder has returned, so the model has to outlive
    // it and is not freed here.
    static ThemePickerModel* model = theme_picker_model_alloc();
    NoltTheme* theme = nolt_theme_alloc_default();
    theme_picker_model_add_item(model, theme);
    // The model stores its own copy of the theme, so the local one can go at once.
    nolt_theme_free(theme);
    ThemePicker* picker = theme_picker_alloc(screen);
    theme_picker_set_model(picker, model);
    widget_set_align(theme_picker_get_base(picker), AlignCenter);
}

// A new picture needs a builder and a row here; the suite takes its cases from this array.
const Picture kPictures[] = {
    {"overview", overview, 400},
    {"progress", progress, 1500},
    {"next", next, 1800},
    {"ending", ending, 2200},
    {"finish", finish, 100},
    {"finish_interval", finish_interval, 100},
    {"theme_picker", theme_picker, 500},
};

class NoltWidgetGoldens : public testing::TestWithParam<Picture> {};

TEST_P(NoltWidgetGoldens, MatchTheReviewedPictures) {
    if (!widgets_env::run([](Env& env) {
            widgets_env::install_themes(env);
            // Build, wait, redraw, compare: the wait has to follow the build, because it fixes the
            // moment at which a moving widget is caught.
            GetParam().build(env, env.front_screen());
            widgets_env::step(GetParam().ms);
            widgets_env::refresh(env);
            widgets_env::refresh(env);
            // The row's name is part of the image's name, so "next" is checked as front_next and
            // renaming a row calls for a new image.
            EXPECT_EQ(widgets_env::golden_check(std::string("front_") + GetParam().name, env.front), "");
        }))
        return;
}

// Row names also become test name suffixes, which googletest requires to be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Screens, NoltWidgetGoldens, testing::ValuesIn(kPictures),
                         [](const testing::TestParamInfo<Picture>& info) { return std::string(info.param.name); });

}  // namespace
