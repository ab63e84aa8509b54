/*
 * Builds two themes for the graphics library, back and front, and applies them to objects through
 * lookup tables. Each alloc function fills the library's theme base with fonts and an apply
 * callback, then sets up an array of styles stored right behind that base. When the library calls
 * the callback for a new object, the object's class is looked up in the theme's constant row table
 * and the styles listed there are added. Objects keep pointers to these shared styles, so a theme
 * has to stay allocated, at the same address, for as long as an object uses it.
 */
#include "lv_theme_nolt.h"

#include <stdlib.h>

#include "font_registry.h"
#include "kelo_check.h"
#include "kelo_record.h"
#include "widget_classes.h"

// Short selector names keep the tables readable. A selector combines a part and a state: SB and
// IND name a part in its default state, while FOC, EDT and DIS name a state of the main part,
// whose value is 0.
#define SB LV_PART_SCROLLBAR
#define IND LV_PART_INDICATOR
#define FOC LV_STATE_FOCUSED
#define EDT LV_STATE_EDITED
#define DIS LV_STATE_DISABLED

/* One theme row: the class it styles (NULL: a screen, an object without a parent) and up to four
 * styles with their selectors, in the order they are added. */
#define THEME_ROW_STYLES 4
typedef struct {
    // The offset of one lets the zeros that C puts in unused array entries end the list. Without
    // it, the first style of each enum, index 0, would look like the end.
    uint8_t style; /* index into the theme's styles, plus one (0 ends the list) */
    lv_style_selector_t selector;
} ThemeStyleRef;

typedef struct {
    const lv_obj_class_t* class_p;
    // Makes vertical scrolling of the object settle with a child in the centre; it works even for
    // a row that lists no styles.
    bool snap_center;
    ThemeStyleRef styles[THEME_ROW_STYLES];
} ThemeRow;

// Selector 0 is the main part in the default state, so the style applies in other states too
// unless a style for that state sets the same property.
#define S(style) \
    { (style) + 1, 0 }
#define SS(style, selector) \
    { (style) + 1, (selector) }

/* ---- back ---- */

typedef enum {
    // These values index BackTheme's styles, and the tables use them by name, so entries can be
    // reordered freely as long as BackStyleCount stays last: it sizes the array and bounds the
    // init loop.
    BackScreen,
    BackNormal,
    BackFocused,
    BackDisabled,
    BackInverted,
    BackTransparent,
    BackScrollbar,
    BackMenu,
    BackMenuItem,
    BackMenuIcon,
    BackMenuArrow,
    BackSubmenuItem,
    BackSubmenuCursor,
    BackVarItem,
    BackVarItemEditor,
    BackDialog,
    BackDialogTextMain,
    BackDialogTextSub,
    BackDialogCursor,
    BackDialogOption,
    BackTitleCardLabel,
    BackTitleCardContainer,
    BackSliderView,
    BackSliderViewBar,
    BackSliderViewImage,
    BackSliderViewTextContainer,
    BackProgressBar,
    BackProgressBarFill,
    BackQrCodeCard,
    BackStatusViewIcon,
    BackStatusViewHeader,
    BackStatusViewAdditionalText,
    BackStyleCount,
} BackStyle;

typedef struct {
    // Has to stay the first member: the library hands the callback a pointer to the base, and
    // back_theme_apply casts it to the whole BackTheme.
    lv_theme_t base;
    lv_style_t styles[BackStyleCount];
} BackTheme;

// clang-format off
static const ThemeRow back_rows[] = {
    {NULL,                                    false, {S(BackScreen), SS(BackScrollbar, SB)}},
    {&lv_obj_class,                           false, {S(BackNormal), SS(BackScrollbar, SB)}},
    {&lv_bar_class,                           false, {S(BackNormal), SS(BackFocused, IND)}},
    {&widget_lvgl_class,                      false, {S(BackNormal), SS(BackScrollbar, SB)}},
    {&label_lvgl_class,                       false, {S(BackFocused), SS(BackScrollbar, SB)}},
    {&menu_lvgl_class,                        false, {S(BackMenu), SS(BackScrollbar, SB)}},
    {&menu_item_lvgl_class,                   false, {S(BackNormal), SS(BackInverted, FOC), S(BackMenuItem)}},
    {&menu_icon_lvgl_class,                   false, {S(BackMenuIcon), SS(BackInverted, FOC)}},
    {&menu_sublabel_lvgl_class,               false, {S(BackTransparent), SS(BackInverted, FOC)}},
    {&menu_arrow_lvgl_class,                  false, {S(BackMenuArrow), S(BackTransparent), SS(BackInverted, FOC)}},
    {&submenu_lvgl_class,                     false, {S(BackMenu), SS(BackScrollbar, SB)}},
    {&submenu_item_lvgl_class,                false, {S(BackNormal), SS(BackInverted, FOC), S(BackSubmenuItem)}},
    {&submenu_cursor_lvgl_class,              false, {S(BackSubmenuCursor)}},
    {&var_item_list_lvgl_class,               false, {S(BackMenu), SS(BackScrollbar, SB)}},
    {&var_item_lvgl_class,                    false, {S(BackNormal), SS(BackInverted, FOC), S(BackVarItem)}},
    {&var_item_editor_lvgl_class,             false, {S(BackVarItem), S(BackVarItemEditor), SS(BackInverted, EDT)}},
    {&var_item_cursor_lvgl_class,             false, {S(BackSubmenuCursor)}},
    {&var_item_arrow_lvgl_class,              false, {SS(BackNormal, DIS), S(BackMenuArrow), SS(BackMenuArrow, DIS)}},
    {&dialog_lvgl_class,                      false, {S(BackDialog)}},
    {&dialog_text_lvgl_class,                 false, {S(BackNormal), S(BackFocused), S(BackDialogTextMain)}},
    {&dialog_text_sub_lvgl_class,             false, {S(BackNormal), S(BackDialogTextSub)}},
    {&dialog_option_lvgl_class,               false, {S(BackNormal), SS(BackInverted, FOC), S(BackSubmenuItem), S(BackDialogOption)}},
    {&dialog_cursor_lvgl_class,               false, {S(BackSubmenuCursor), SS(BackInverted, FOC), SS(BackDialogCursor, FOC)}},
    {&progress_bar_lvgl_class,                false, {S(BackProgressBar)}},
    {&progress_bar_fill_lvgl_class,           false, {S(BackProgressBarFill)}},
    {&title_card_label_lvgl_class,            false, {S(BackTitleCardLabel)}},
    {&title_card_container_lvgl_class,        false, {S(BackTitleCardContainer)}},
    {&qr_code_card_lvgl_class,                false, {S(BackQrCodeCard)}},
    {&slider_view_lvgl_class,                 false, {S(BackSliderView)}},
    {&slider_view_bar_lvgl_class,             false, {S(BackSliderViewBar)}},
    {&slider_view_image_lvgl_class,           false, {S(BackSliderViewImage)}},
    {&slider_view_text_container_lvgl_class,  false, {S(BackSliderViewTextContainer)}},
    {&slider_view_arrow_label_lvgl_class,     false, {SS(BackDisabled, DIS)}},
    {&status_view_lvgl_class,                 false, {S(BackNormal)}},
    {&status_view_icon_lvgl_class,            false, {S(BackStatusViewIcon)}},
    {&status_view_header_lvgl_class,          false, {S(BackStatusViewHeader)}},
    {&status_view_additional_text_lvgl_class, false, {S(BackStatusViewAdditionalText)}},
    {&countdown_lvgl_class,                   false, {S(BackFocused), SS(BackScrollbar, SB)}},
    {&theme_picker_arrow_lvgl_class,          false, {S(BackSubmenuCursor)}},
    {&wifi_info_arrow_lvgl_class,             false, {S(BackSubmenuCursor)}},
};
// clang-format on

/* ---- front ---- */

typedef enum {
    // A separate index space from BackStyle: 7 is FrontMenuItem here but BackMenu there. The
    // compiler accepts either enum in either table, so a mixed-up name would silently pick another
    // style.
    FrontScreen,
    FrontNormal,
    FrontFocused,
    FrontDisabled,
    FrontTransparent,
    FrontTransparentAll,
    FrontScrollbar,
    FrontMenuItem,
    FrontMenuIcon,
    FrontMenuIconAnimated,
    FrontMenuSublabel,
    FrontMenuArrow,
    FrontSubmenu,
    FrontSubmenuItem,
    FrontSubmenuCursor,
    FrontDialog,
    FrontDialogText,
    FrontVarItemEditor,
    FrontMarginRight,
    FrontTitleCard,
    FrontSliderViewImage,
    FrontSliderViewTextContainer,
    FrontProgressBar,
    FrontProgressBarFill,
    FrontStatusViewIcon,
    FrontStatusViewHeader,
    FrontStatusViewAdditionalText,
    FrontStyleCount,
} FrontStyle;

typedef struct {
    // First member for the same reason as in BackTheme, here for the cast in front_theme_apply.
    lv_theme_t base;
    lv_style_t styles[FrontStyleCount];
} FrontTheme;

// clang-format off
static const ThemeRow front_rows[] = {
    {NULL,                                    false, {S(FrontScreen), SS(FrontScrollbar, SB)}},
    {&lv_obj_class,                           false, {S(FrontNormal), SS(FrontScrollbar, SB)}},
    {&lv_bar_class,                           false, {S(FrontNormal), SS(FrontFocused, IND)}},
    {&widget_lvgl_class,                      false, {S(FrontNormal)}},
    {&label_lvgl_class,                       false, {S(FrontFocused)}},
    {&menu_lvgl_class,                        true,  {{0}}},
    {&menu_item_lvgl_class,                   false, {S(FrontNormal), S(FrontMenuItem), SS(FrontFocused, FOC)}},
    {&menu_icon_lvgl_class,                   false, {SS(FrontMenuIcon, FOC), S(FrontTransparent), S(FrontMarginRight), SS(FrontMarginRight, FOC)}},
    {&menu_icon_animated_lvgl_class,          false, {SS(FrontMenuIconAnimated, FOC), S(FrontTransparentAll), S(FrontMarginRight), SS(FrontMarginRight, FOC)}},
    {&menu_sublabel_lvgl_class,               false, {S(FrontMenuSublabel), S(FrontTransparent), SS(FrontFocused, FOC)}},
    {&menu_arrow_lvgl_class,                  false, {S(FrontMenuArrow), S(FrontTransparent), SS(FrontFocused, FOC)}},
    {&submenu_lvgl_class,                     true,  {S(FrontNormal), S(FrontSubmenu), SS(FrontScrollbar, SB)}},
    {&submenu_item_lvgl_class,                false, {S(FrontSubmenuItem), SS(FrontFocused, FOC)}},
    {&submenu_cursor_lvgl_class,              false, {S(FrontTransparent), SS(FrontFocused, FOC), S(FrontSubmenuCursor)}},
    {&dialog_lvgl_class,                      false, {S(FrontNormal), S(FrontDialog)}},
    {&dialog_text_lvgl_class,                 false, {S(FrontFocused), S(FrontDialogText)}},
    {&dialog_text_sub_lvgl_class,             false, {S(FrontNormal), S(FrontDialogText)}},
    {&dialog_option_lvgl_class,               false, {S(FrontNormal), SS(FrontFocused, FOC)}},
    {&dialog_cursor_lvgl_class,               false, {S(FrontTransparent), SS(FrontFocused, FOC), S(FrontSubmenuCursor)}},
    {&var_item_list_lvgl_class,               true,  {S(FrontNormal), SS(FrontScrollbar, SB)}},
    {&var_item_lvgl_class,                    false, {S(FrontNormal), SS(FrontFocused, FOC)}},
    {&var_item_editor_lvgl_class,             false, {S(FrontNormal), SS(FrontFocused, EDT), S(FrontVarItemEditor)}},
    {&progress_bar_lvgl_class,                false, {S(FrontProgressBar)}},
    {&progress_bar_fill_lvgl_class,           false, {S(FrontProgressBarFill)}},
    {&var_item_cursor_lvgl_class,             false, {S(FrontTransparent), SS(FrontNormal, EDT), SS(FrontFocused, FOC), S(FrontSubmenuCursor)}},
    {&var_item_arrow_lvgl_class,              false, {SS(FrontNormal, DIS)}},
    {&anim_title_card_lvgl_class,             false, {S(FrontTitleCard)}},
    {&slider_view_image_lvgl_class,           false, {S(FrontSliderViewImage)}},
    {&slider_view_text_container_lvgl_class,  false, {S(FrontSliderViewTextContainer)}},
    {&slider_view_arrow_label_lvgl_class,     false, {SS(FrontDisabled, DIS)}},
    {&status_view_lvgl_class,                 false, {S(FrontNormal)}},
    {&status_view_icon_lvgl_class,            false, {S(FrontStatusViewIcon)}},
    {&status_view_header_lvgl_class,          false, {S(FrontStatusViewHeader)}},
    {&status_view_additional_text_lvgl_class, false, {S(FrontStatusViewAdditionalText)}},
    {&countdown_lvgl_class,                   false, {S(FrontFocused), SS(FrontScrollbar, SB)}},
    {&theme_picker_arrow_lvgl_class,          false, {S(FrontSubmenuCursor)}},
    {&wifi_info_arrow_lvgl_class,             false, {S(FrontSubmenuCursor)}},
};
// clang-format on

/* ---- apply ---- */

static void theme_apply_rows(lv_obj_t* obj, lv_style_t* styles, const ThemeRow* rows, size_t count) {
    // Classes are compared by exact address, with no walk up to a base class. A class without a
    // row gets nothing from the theme, even if it derives from one that has a row;
    // slider_view_lvgl_class, for example, has a row in the back table and none in the front one.
    const lv_obj_class_t* class_p = lv_obj_get_class(obj);
    for(size_t r = 0; r < count; r++) {
        const ThemeRow* row = &rows[r];
        // The NULL row stands first in both tables and the search ends at the first match, so a
        // screen made from lv_obj_class takes the screen row. With the NULL row further down, it
        // would match the lv_obj_class row and lose its black background.
        const bool match = row->class_p == NULL ? lv_obj_get_parent(obj) == NULL : row->class_p == class_p;
        if(!match) continue;
        if(row->snap_center) lv_obj_set_scroll_snap_y(obj, LV_SCROLL_SNAP_CENTER);
        // Both conditions are needed: a row with four styles, such as the front row of
        // menu_icon_lvgl_class, has no zero entry to stop at, and shorter rows end at their first
        // zero.
        for(size_t s = 0; s < THEME_ROW_STYLES && row->styles[s].style != 0; s++) {
            // For the same selector, the style added later wins. The back editor row lists
            // BackVarItem and then BackVarItemEditor, so its column gap is 4, not 3. A style for
            // an active state beats a default one whatever the order, which is why FrontMenuIcon
            // can come before FrontTransparent.
            lv_obj_add_style(obj, &styles[row->styles[s].style - 1], row->styles[s].selector);
        }
        return;
    }
}

static void back_theme_apply(lv_theme_t* theme, lv_obj_t* obj) {
    BackTheme* back = (BackTheme*)theme;
    // The row count comes from the table itself, so a new row needs no other change. The styles
    // and the table must belong to the same theme, because the rows hold bare indexes.
    theme_apply_rows(obj, back->styles, back_rows, sizeof(back_rows) / sizeof(back_rows[0]));
}

static void front_theme_apply(lv_theme_t* theme, lv_obj_t* obj) {
    FrontTheme* front = (FrontTheme*)theme;
    theme_apply_rows(obj, front->styles, front_rows, sizeof(front_rows) / sizeof(front_rows[0]));
}

/* ---- styles ---- */

static void style_flex(lv_style_t* s, lv_flex_flow_t flow) {
    // The flow has no effect until the flex layout is switched on, so the two are set together.
    lv_style_set_layout(s, LV_LAYOUT_FLEX);
    lv_style_set_flex_flow(s, flow);
}

static void back_styles_init(BackTheme* theme, FontRegistry* fonts) {
    lv_style_t* st = theme->styles;
    // Each style must be initialised before its first setter, which stores the property in the
    // style's own list. The loop runs over the whole array so that a style added to the enum is
    // covered too.
    for(size_t i = 0; i < BackStyleCount; i++) lv_style_init(&st[i]);
    // Read from the base, so lv_theme_back_alloc has to load the base fonts before it calls this
    // function.
    const lv_font_t* normal = theme->base.font_normal;
    const lv_font_t* regular_7 = font_registry_load_font(fonts, LV_THEME_FONT_REGULAR_7);
    const lv_font_t* regular_14 = font_registry_load_font(fonts, LV_THEME_FONT_REGULAR_14);

    lv_style_set_bg_opa(&st[BackScreen], LV_OPA_COVER);
    lv_style_set_bg_color(&st[BackScreen], lv_color_black());

    lv_style_set_text_opa(&st[BackNormal], LV_OPA_COVER);
    lv_style_set_text_color(&st[BackNormal], lv_color_hex(0xAAAAAA));
    lv_style_set_text_font(&st[BackNormal], normal);

    // Sets no font: an object with this style alone, such as a label, inherits its font from its
    // parent, as text properties do in the library.
    lv_style_set_text_opa(&st[BackFocused], LV_OPA_COVER);
    lv_style_set_text_color(&st[BackFocused], lv_color_white());

    lv_style_set_text_opa(&st[BackDisabled], LV_OPA_COVER);
    lv_style_set_text_color(&st[BackDisabled], lv_color_hex(0x444444));

    lv_style_set_bg_opa(&st[BackInverted], LV_OPA_COVER);
    lv_style_set_text_opa(&st[BackInverted], LV_OPA_COVER);
    lv_style_set_bg_color(&st[BackInverted], lv_color_white());
    lv_style_set_text_color(&st[BackInverted], lv_color_black());
    // Gives only the colour of the tint, not its strength, which is zero by default. A focused
    // menu icon turns black because BackMenuIcon, in the same row, sets the recolour opacity to
    // full.
    lv_style_set_image_recolor(&st[BackInverted], lv_color_black());

    // Hides background and text while the object keeps its place in the layout. The rows pair it
    // with BackInverted on focus, which sets both opacities back to full, so focusing shows the
    // text without moving its neighbours.
    lv_style_set_bg_opa(&st[BackTransparent], LV_OPA_TRANSP);
    lv_style_set_text_opa(&st[BackTransparent], LV_OPA_TRANSP);

    lv_style_set_bg_opa(&st[BackScrollbar], LV_OPA_COVER);
    lv_style_set_bg_color(&st[BackScrollbar], lv_color_white());
    lv_style_set_width(&st[BackScrollbar], 3);

    lv_style_set_pad_left(&st[BackMenu], 2);
    lv_style_set_pad_top(&st[BackMenu], 2);
    lv_style_set_pad_row(&st[BackMenu], 2);
    // Wider than the left side so that the content stays clear of the scrollbar, which is 3 wide
    // and lies within these 8.
    lv_style_set_pad_right(&st[BackMenu], 8);

    lv_style_set_pad_hor(&st[BackMenuItem], 3);
    lv_style_set_pad_top(&st[BackMenuItem], 2);
    lv_style_set_pad_bottom(&st[BackMenuItem], 1);
    lv_style_set_radius(&st[BackMenuItem], 4);
    lv_style_set_flex_cross_place(&st[BackMenuItem], LV_FLEX_ALIGN_CENTER);

    lv_style_set_margin_right(&st[BackMenuIcon], 6);
    lv_style_set_image_recolor(&st[BackMenuIcon], lv_color_hex(0xAAAAAA));
    lv_style_set_image_recolor_opa(&st[BackMenuIcon], LV_OPA_COVER);

    lv_style_set_pad_left(&st[BackMenuArrow], 1);
    // Set here because the menu arrow's row does not include BackNormal, which carries the font
    // for other items.
    lv_style_set_text_font(&st[BackMenuArrow], normal);

    // Submenu items and variable items share one set of measures. The cursor and editor styles
    // below cancel some of these values with negative margins, so a change here has to be carried
    // over to them.
    lv_style_t* items[] = {&st[BackSubmenuItem], &st[BackVarItem]};
    for(size_t i = 0; i < sizeof(items) / sizeof(items[0]); i++) {
        lv_style_set_pad_hor(items[i], 3);
        lv_style_set_pad_top(items[i], 2);
        lv_style_set_pad_bottom(items[i], 1);
        lv_style_set_pad_column(items[i], 3);
        lv_style_set_radius(items[i], 4);
    }

    lv_style_set_width(&st[BackSubmenuCursor], 0);
    // Cancels the column gap of 3 set on the items above: in such a row, a cursor of width 0 takes
    // 0 + 3 - 3 = 0, so the text beside it starts where it would without a cursor.
    lv_style_set_margin_right(&st[BackSubmenuCursor], -3);

    lv_style_set_pad_column(&st[BackVarItemEditor], 4);
    // The margins are the exact negatives of the item padding above (3 at the sides, 2 on top, 1
    // below), so the editor's highlight reaches the item's outer edges. The editor's row also
    // includes BackVarItem, whose equal padding moves the content back to where it would be.
    lv_style_set_margin_hor(&st[BackVarItemEditor], -3);
    lv_style_set_margin_top(&st[BackVarItemEditor], -2);
    lv_style_set_margin_bottom(&st[BackVarItemEditor], -1);

    style_flex(&st[BackDialog], LV_FLEX_FLOW_COLUMN);
    lv_style_set_flex_main_place(&st[BackDialog], LV_FLEX_ALIGN_START);
    lv_style_set_flex_cross_place(&st[BackDialog], LV_FLEX_ALIGN_START);
    lv_style_set_flex_track_place(&st[BackDialog], LV_FLEX_ALIGN_START);
    lv_style_set_pad_left(&st[BackDialog], 2);
    lv_style_set_pad_top(&st[BackDialog], 2);
    lv_style_set_pad_row(&st[BackDialog], 2);
    lv_style_set_pad_right(&st[BackDialog], 2);

    // The main text takes the height left over in the dialog's column, which pushes what follows
    // it to the bottom. BackDialogTextSub has a grow of 0 and keeps its own height.
    lv_style_set_flex_grow(&st[BackDialogTextMain], 1);
    lv_style_set_text_font(&st[BackDialogTextMain], regular_7);

    lv_style_set_flex_grow(&st[BackDialogTextSub], 0);
    lv_style_set_max_width(&st[BackDialogTextSub], LV_PCT(60));
    lv_style_set_text_font(&st[BackDialogTextSub], regular_7);

    // Undoes the zero width and the negative margin of BackSubmenuCursor. The row adds this style
    // for the focused state, so the cursor takes up space in the dialog only while focused.
    lv_style_set_width(&st[BackDialogCursor], LV_SIZE_CONTENT);
    lv_style_set_margin_right(&st[BackDialogCursor], 0);

    lv_style_set_width(&st[BackDialogOption], LV_PCT(100));

    lv_style_set_text_color(&st[BackTitleCardLabel], lv_color_white());
    lv_style_set_text_font(&st[BackTitleCardLabel], regular_14);

    style_flex(&st[BackTitleCardContainer], LV_FLEX_FLOW_ROW);
    lv_style_set_flex_cross_place(&st[BackTitleCardContainer], LV_FLEX_ALIGN_CENTER);
    lv_style_set_pad_column(&st[BackTitleCardContainer], 6);

    lv_style_set_margin_right(&st[BackSliderView], 4);
    lv_style_set_pad_row(&st[BackSliderView], 6);
    // The reversed column places the first child at the bottom and later ones above it; the start
    // alignment therefore packs them against the bottom edge.
    style_flex(&st[BackSliderView], LV_FLEX_FLOW_COLUMN_REVERSE);
    lv_style_set_flex_main_place(&st[BackSliderView], LV_FLEX_ALIGN_START);
    lv_style_set_flex_cross_place(&st[BackSliderView], LV_FLEX_ALIGN_CENTER);

    lv_style_set_margin_hor(&st[BackSliderViewBar], 4);
    // Narrows the gap above the bar: in a column with the row gap of 6 from BackSliderView, 6 - 2
    // leaves 4.
    lv_style_set_margin_top(&st[BackSliderViewBar], -2);
    lv_style_set_radius(&st[BackSliderViewBar], 4);
    lv_style_set_height(&st[BackSliderViewBar], 12);
    lv_style_set_bg_opa(&st[BackSliderViewBar], LV_OPA_COVER);
    lv_style_set_bg_color(&st[BackSliderViewBar], lv_color_hex(0x444444));

    lv_style_set_image_recolor(&st[BackSliderViewImage], lv_color_white());
    // At full strength the tint replaces the image's own colours with white and keeps its
    // transparency, so just the shape of the image counts.
    lv_style_set_image_recolor_opa(&st[BackSliderViewImage], LV_OPA_COVER);

    lv_style_set_pad_column(&st[BackSliderViewTextContainer], 3);
    lv_style_set_text_font(&st[BackSliderViewTextContainer], normal);

    // No background colour is set, so the library's default white shows through at 20 percent as a
    // faint track. The fill below has the same radius, which makes the rounded ends of the two
    // coincide.
    lv_style_set_bg_opa(&st[BackProgressBar], LV_OPA_20);
    lv_style_set_radius(&st[BackProgressBar], 3);

    lv_style_set_bg_opa(&st[BackProgressBarFill], LV_OPA_COVER);
    lv_style_set_bg_color(&st[BackProgressBarFill], lv_color_white());
    lv_style_set_radius(&st[BackProgressBarFill], 3);

    lv_style_set_radius(&st[BackQrCodeCard], 4);
    // With the white background this leaves a light border around the code, which readers need to
    // tell its edge from the dark screen.
    lv_style_set_pad_all(&st[BackQrCodeCard], 4);
    lv_style_set_bg_opa(&st[BackQrCodeCard], LV_OPA_COVER);
    lv_style_set_bg_color(&st[BackQrCodeCard], lv_color_white());

    lv_style_set_align(&st[BackStatusViewIcon], LV_ALIGN_CENTER);
    // The three status styles are placed by offsets from the centre of the parent, not by a
    // layout: the icon 15 above, the header 7 below and the additional text 22 below. A taller
    // icon or font does not push the others away, so the offsets have to be adjusted together.
    lv_style_set_y(&st[BackStatusViewIcon], -15);

    lv_style_set_align(&st[BackStatusViewHeader], LV_ALIGN_CENTER);
    lv_style_set_y(&st[BackStatusViewHeader], 7);
    lv_style_set_text_color(&st[BackStatusViewHeader], lv_color_white());
    lv_style_set_text_align(&st[BackStatusViewHeader], LV_TEXT_ALIGN_CENTER);

    lv_style_set_align(&st[BackStatusViewAdditionalText], LV_ALIGN_CENTER);
    lv_style_set_y(&st[BackStatusViewAdditionalText], 22);
    lv_style_set_text_color(&st[BackStatusViewAdditionalText], lv_color_hex(0xAAAAAA));
}

static void front_styles_init(FrontTheme* theme) {
    lv_style_t* st = theme->styles;
    for(size_t i = 0; i < FrontStyleCount; i++) lv_style_init(&st[i]);
    // As in the back theme, the base fonts must be set before this function runs.
    const lv_font_t* normal = theme->base.font_normal;
    const lv_font_t* large = theme->base.font_large;

    lv_style_set_bg_opa(&st[FrontScreen], LV_OPA_COVER);
    lv_style_set_bg_color(&st[FrontScreen], lv_color_black());

    lv_style_set_text_opa(&st[FrontNormal], LV_OPA_COVER);
    lv_style_set_text_color(&st[FrontNormal], lv_color_hex(0x666666));
    lv_style_set_text_font(&st[FrontNormal], normal);

    lv_style_set_text_opa(&st[FrontFocused], LV_OPA_COVER);
    lv_style_set_text_color(&st[FrontFocused], lv_color_white());

    // Dims by opacity instead of by colour, so text and images fade alike whatever colour they
    // have.
    lv_style_set_text_opa(&st[FrontDisabled], LV_OPA_50);
    lv_style_set_image_opa(&st[FrontDisabled], LV_OPA_50);

    lv_style_set_bg_opa(&st[FrontTransparent], LV_OPA_TRANSP);
    lv_style_set_text_opa(&st[FrontTransparent], LV_OPA_TRANSP);
    // Images are hidden too, unlike in BackTransparent, so a style that shows an icon again has to
    // set the image opacity: FrontMenuIcon does this on focus.
    lv_style_set_image_opa(&st[FrontTransparent], LV_OPA_TRANSP);

    // Acts on the object as a whole, children included, instead of on single drawing properties.
    // It is undone by the same property, which FrontMenuIconAnimated sets on focus; restoring the
    // image opacity alone would leave the object hidden.
    lv_style_set_opa(&st[FrontTransparentAll], LV_OPA_TRANSP);

    lv_style_set_bg_opa(&st[FrontScrollbar], LV_OPA_COVER);
    lv_style_set_bg_color(&st[FrontScrollbar], lv_color_white());
    // A width of zero leaves nothing to draw, although the opacity is full.
    lv_style_set_width(&st[FrontScrollbar], 0);

    lv_style_set_margin_top(&st[FrontMenuItem], -1);
    lv_style_set_image_opa(&st[FrontMenuIcon], LV_OPA_COVER);
    lv_style_set_opa(&st[FrontMenuIconAnimated], LV_OPA_COVER);
    lv_style_set_max_width(&st[FrontMenuSublabel], 26);
    lv_style_set_pad_left(&st[FrontMenuArrow], 1);
    lv_style_set_pad_row(&st[FrontSubmenu], 1);
    // Together with the row gap of 1 from FrontSubmenu this gives 1 - 2 = -1, so neighbouring
    // items overlap by one pixel and more text fits on the display.
    lv_style_set_margin_top(&st[FrontSubmenuItem], -2);
    lv_style_set_pad_left(&st[FrontSubmenuCursor], 2);
    lv_style_set_pad_right(&st[FrontSubmenuCursor], 1);

    style_flex(&st[FrontDialog], LV_FLEX_FLOW_ROW);
    // Spreads the children to both ends of the row. The dialog text takes 60 percent of the width,
    // which leaves 40 percent for what stands beside it.
    lv_style_set_flex_main_place(&st[FrontDialog], LV_FLEX_ALIGN_SPACE_BETWEEN);
    lv_style_set_flex_cross_place(&st[FrontDialog], LV_FLEX_ALIGN_CENTER);
    lv_style_set_flex_track_place(&st[FrontDialog], LV_FLEX_ALIGN_CENTER);

    lv_style_set_pad_ver(&st[FrontDialogText], 0);
    lv_style_set_width(&st[FrontDialogText], LV_PCT(60));

    lv_style_set_pad_column(&st[FrontVarItemEditor], 2);
    lv_style_set_pad_left(&st[FrontVarItemEditor], 2);

    // The icon rows add this style for the default and the focused state alike, so the gap to the
    // right of the icon is the same in both.
    lv_style_set_margin_right(&st[FrontMarginRight], 2);

    lv_style_set_pad_column(&st[FrontTitleCard], 2);
    lv_style_set_text_font(&st[FrontTitleCard], large);

    lv_style_set_align(&st[FrontSliderViewImage], LV_ALIGN_LEFT_MID);
    // Moves the image one pixel in from the left edge; the text container below is moved one pixel
    // in from the right edge with -1.
    lv_style_set_translate_x(&st[FrontSliderViewImage], 1);

    lv_style_set_pad_column(&st[FrontSliderViewTextContainer], 3);
    lv_style_set_align(&st[FrontSliderViewTextContainer], LV_ALIGN_RIGHT_MID);
    lv_style_set_translate_x(&st[FrontSliderViewTextContainer], -1);
    lv_style_set_text_font(&st[FrontSliderViewTextContainer], large);

    lv_style_set_bg_opa(&st[FrontProgressBar], LV_OPA_COVER);
    lv_style_set_bg_color(&st[FrontProgressBar], lv_color_hex(0x333333));

    lv_style_set_bg_opa(&st[FrontProgressBarFill], LV_OPA_COVER);
    lv_style_set_bg_color(&st[FrontProgressBarFill], lv_color_hex(0x104224));
    lv_style_set_bg_grad_color(&st[FrontProgressBarFill], lv_color_hex(0x16A34A));
    // The gradient runs from left to right, from the darker background colour to the brighter
    // gradient colour. Without a direction the gradient colour would be ignored and the fill would
    // be plain.
    lv_style_set_bg_grad_dir(&st[FrontProgressBarFill], LV_GRAD_DIR_HOR);

    lv_style_set_align(&st[FrontStatusViewIcon], LV_ALIGN_LEFT_MID);

    lv_style_set_align(&st[FrontStatusViewHeader], LV_ALIGN_LEFT_MID);
    // Keeps the first ten pixels free for the icon, which is aligned to the same left edge with no
    // offset.
    lv_style_set_x(&st[FrontStatusViewHeader], 10);
    lv_style_set_text_color(&st[FrontStatusViewHeader], lv_color_white());
    lv_style_set_text_line_space(&st[FrontStatusViewHeader], -2);

    lv_style_set_align(&st[FrontStatusViewAdditionalText], LV_ALIGN_LEFT_MID);
    lv_style_set_x(&st[FrontStatusViewAdditionalText], 10);
    lv_style_set_text_color(&st[FrontStatusViewAdditionalText], lv_color_hex(0x666666));
}

lv_theme_t* lv_theme_back_alloc(lv_display_t* display) {
    kelo_check(display);
    FontRegistry* fonts = kelo_record_open(RECORD_FONT_REGISTRY);
    // Needs no NULL check, as the heap crashes when it runs out. It also hands out zeroed memory,
    // so base fields not assigned here, such as the parent theme, start as zero or NULL.
    BackTheme* theme = malloc(sizeof(BackTheme));
    theme->base.disp = display;
    theme->base.font_small = font_registry_load_font(fonts, LV_THEME_FONT_REGULAR_5);
    theme->base.font_normal = font_registry_load_font(fonts, LV_THEME_FONT_REGULAR_9);
    theme->base.font_large = font_registry_load_font(fonts, LV_THEME_FONT_BOLD_10);
    theme->base.apply_cb = back_theme_apply;
    // Comes after the font assignments because the styles copy the font pointer from the base. The
    // registry is passed on for two further fonts that have no field in the base.
    back_styles_init(theme, fonts);
    // The base is the first member, so this is also the address of the allocated block.
    return &theme->base;
}

lv_theme_t* lv_theme_front_alloc(lv_display_t* display) {
    kelo_check(display);
    FontRegistry* fonts = kelo_record_open(RECORD_FONT_REGISTRY);
    FrontTheme* theme = malloc(sizeof(FrontTheme));
    theme->base.disp = display;
    theme->base.font_small = &lv_font_nolt_regular_5;
    // The small and normal sizes share one font linked into the firmware; just the large one comes
    // from the registry, so front_styles_init does not need the registry.
    theme->base.font_normal = &lv_font_nolt_regular_5;
    theme->base.font_large = font_registry_load_font(fonts, LV_THEME_FONT_REGULAR_7);
    theme->base.apply_cb = front_theme_apply;
    front_styles_init(theme);
    return &theme->base;
}
