/*
 * Canvas application (name "Canvas", application id "canvas"): shows the elements that outside
 * clients draw (images, animations, texts and countdowns on either display), each known by its id and
 * each with an optional lifetime. While it runs it is the record "CANVAS".
 *
 * One client (an application id given with each update) owns the canvas at a time; an update from
 * another one wipes the canvas first. The application's loader priority follows the owner's. It ends
 * by itself when nothing is left to show, after an accepted Clear, on a short Back and on the loader's
 * Exit.
 *
 * Clients call from any thread while they hold the record "CANVAS": both calls copy what they are
 * given, queue the request (waiting for room as long as needed) and wait for the application's answer.
 * A request that reaches an application on its way out is answered false. A NULL canvas crashes.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "canvas_element.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RECORD_CANVAS "CANVAS"

typedef struct CanvasApp CanvasApp;

/* Applies the elements in order for the owner app_id (NULL crashes) at that loader priority. False
 * when an element failed (an id of another type): the elements after it are not applied. */
bool canvas_show_elements(CanvasApp* canvas, const char* app_id, uint32_t priority,
                          const CanvasElementsArray* elements);
/* Clears the canvas and ends the application, with app_id NULL or the owner's id (or before any
 * owner); false, and nothing changed, for another id. */
bool canvas_delete_elements(CanvasApp* canvas, const char* app_id);

/* The application's entry; the argument is not used. */
int32_t canvas_app(void* args);

#ifdef __cplusplus
}
#endif
