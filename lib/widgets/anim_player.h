/*
 * Animation widgets over the ".anim" reader: the player (a canvas advanced by a library timer at the
 * file's frame rate), the animated menu (one looping section "item-N" per option and a section
 * "transition-A-to-B" per move) and the animated title card (icon and title with a one-shot background
 * during which both sink by up to 2 pixels). Under the GUI lock; every function crashes on a NULL
 * instance.
 */
#pragma once

#include <anim_file.h>
#include <widget.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AnimPlayer AnimPlayer;
typedef struct AnimMenu AnimMenu;
typedef struct AnimTitleCard AnimTitleCard;

/* Called after every tick of the player's file, with what the tick produced. */
typedef void (*AnimPlayerFrameCallback)(AnimPlayer* player, const AnimFileFrameInfo* frame, void* context);
typedef void (*AnimMenuCallback)(uint32_t index, void* context);

/* ---- player ---- */
AnimPlayer* anim_player_alloc(Widget* parent);
void anim_player_free(AnimPlayer* player);
Widget* anim_player_get_base(AnimPlayer* player);
/*
 * Loads the file and plays "default" looped; true when a file is loaded. The same path as before
 * changes nothing (a path that failed is not retried until another one was set); NULL unloads. A file
 * that does not load, or whose frame rate is 0, shows the built-in load-error picture.
 */
bool anim_player_set_source(AnimPlayer* player, const char* path);
/* False without a file. Start makes the next timer pass produce a frame. */
bool anim_player_start(AnimPlayer* player);
bool anim_player_pause(AnimPlayer* player);
/* False without a file or section; does not start a paused player. */
bool anim_player_set_section(AnimPlayer* player, AnimFilePlayFlag flags, const char* name);
/* A context without a callback is a broken contract. */
void anim_player_set_frame_callback(AnimPlayer* player, AnimPlayerFrameCallback callback, void* context);

/* ---- animated menu: Short Up and Down move between options, Ok and Start choose ---- */
extern const lv_obj_class_t anim_menu_lvgl_class;

AnimMenu* anim_menu_alloc(Widget* parent);
Widget* anim_menu_get_base(AnimMenu* menu);
/* path required, option_count at least 1; loops "item-0" once loaded. */
bool anim_menu_set_source(AnimMenu* menu, const char* path, uint32_t option_count);
void anim_menu_set_callback(AnimMenu* menu, AnimMenuCallback callback, void* context);

/* ---- animated title card ---- */
extern const lv_obj_class_t anim_title_card_label_lvgl_class;

AnimTitleCard* anim_title_card_alloc(Widget* parent);
void anim_title_card_free(AnimTitleCard* card);
Widget* anim_title_card_get_base(AnimTitleCard* card);
/* Loads the icon and leaves it paused. */
void anim_title_card_set_icon(AnimTitleCard* card, const char* path);
void anim_title_card_set_title(AnimTitleCard* card, const char* text);
/* Plays the background once; icon and title follow its offsets. */
void anim_title_card_run_background_anim(AnimTitleCard* card);
/* Plays the named section of the icon once. */
void anim_title_card_run_icon_anim(AnimTitleCard* card, const char* section);

#ifdef __cplusplus
}
#endif
