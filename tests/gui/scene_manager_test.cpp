// The scene manager: the order of enter and exit handlers and the stack after each operation.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scene_manager.h"

namespace {

// The ids double as indexes into kScenes and into the string "ABC", so the three orders must
// match. SceneCount is 3, the first id out of range.
enum { A, B, C, SceneCount };

// Shared by all handlers; a test compares it with the exact order of calls it expects.
std::vector<std::string> g_log;
// What every on_event returns. While false, a back event goes on to pop the current scene.
bool g_handles = false;
// Any distinct address would do; enter checks that the manager passes it on unchanged.
void* const kContext = &g_log;

// Handlers are not told which scene they serve, so each scene gets its own instance: enter<B> logs
// "enter B".
template <int Id>
void enter(void* context) {
    EXPECT_EQ(context, kContext);
    g_log.push_back(std::string("enter ") + "ABC"[Id]);
}
template <int Id>
void leave(void*) {
    g_log.push_back(std::string("exit ") + "ABC"[Id]);
}
// Logs "event A back" for a back event and "event C custom 7" for custom event 7.
template <int Id>
bool on_event(SceneManagerEvent* event, void*) {
    g_log.push_back(std::string("event ") + "ABC"[Id] +
                    (event->type == SceneManagerEventTypeBack ? " back" : " custom ") +
                    (event->type == SceneManagerEventTypeCustom ? std::to_string(event->event) : ""));
    return g_handles;
}

// The last field is the size of the scene's data: A gets room for one int, while B with 0 has none
// and its data pointer is null.
const Scene kA = {enter<A>, leave<A>, on_event<A>, sizeof(int)};
const Scene kB = {enter<B>, leave<B>, on_event<B>, 0};
const Scene kC = {enter<C>, leave<C>, on_event<C>, 16};
const Scene* const kScenes[] = {&kA, &kB, &kC};

// The current scene's letter, "-" for an empty stack.
std::string stack_of(SceneManager* m) {
    uint32_t top = scene_manager_get_current_scene_id(m);
    return top == SCENE_MANAGER_NO_SCENE ? "-" : std::string(1, "ABC"[top]);
}

// Pushes the ids bottom first, so the last one becomes the current scene. The log is cleared
// afterwards, so it holds only what the test itself causes. The caller frees the manager.
SceneManager* with_stack(const std::vector<uint32_t>& ids) {
    SceneManager* m = scene_manager_alloc(kScenes, SceneCount, kContext);
    for (uint32_t id : ids) scene_manager_next_scene(m, id);
    g_log.clear();
    return m;
}

// Pops every scene and names each current one on the way down: the whole stack, top first.
std::string drain(SceneManager* m) {
    // The pop that empties the stack returns false, so no "-" is appended: [A, B] gives "B", then
    // "BA", then stops. Only a stack that was empty from the start gives "-".
    std::string seen = stack_of(m);
    while (scene_manager_previous_scene(m)) seen += stack_of(m);
    return seen;
}

TEST(SceneManager, Operations) {
    struct Case {
        const char* name;
        std::vector<uint32_t> stack;
        std::function<bool(SceneManager*)> op;
        bool result;
        std::vector<std::string> calls;
        std::string after;  // the stack, top first
    };
    // In the search case, C exits and the upper A enters, while B and the lower A stay in place
    // without a call. Replacing B by C in [A, B] likewise leaves A uncalled.
    const Case cases[] = {
        {"next pushes and enters",
         {A},
         [](SceneManager* m) {
             // A scene may be pushed on top of itself: it exits and enters again, and the stack
             // then holds it twice.
             scene_manager_next_scene(m, A);
             return true;
         },
         true,
         {"exit A", "enter A"},
         "AA"},
        {"previous on one scene empties the stack", {A}, scene_manager_previous_scene, false, {"exit A"}, "-"},
        {"previous on an empty stack calls nothing", {}, scene_manager_previous_scene, false, {}, "-"},
        {"previous enters the one below", {A, B}, scene_manager_previous_scene, true, {"exit B", "enter A"}, "A"},
        {"unhandled back on the last scene",
         {A},
         scene_manager_handle_back_event,
         false,
         {"event A back", "exit A"},
         "-"},
        {"back on an empty stack", {}, scene_manager_handle_back_event, false, {}, "-"},
        {"search [A,B,A,C] for A cuts to the upper A",
         {A, B, A, C},
         [](SceneManager* m) { return scene_manager_search_and_switch_to_previous_scene(m, A); },
         true,
         {"exit C", "enter A"},
         "ABA"},
        {"search for the top only changes nothing",
         {A, B},
         [](SceneManager* m) { return scene_manager_search_and_switch_to_previous_scene(m, B); },
         false,
         {},
         "BA"},
        {"search on an empty stack",
         {},
         [](SceneManager* m) { return scene_manager_search_and_switch_to_previous_scene(m, A); },
         false,
         {},
         "-"},
        {"replace the top",
         {A, B},
         [](SceneManager* m) { return scene_manager_replace_current_scene(m, C); },
         true,
         {"exit B", "enter C"},
         "CA"},
        {"replace on an empty stack",
         {},
         [](SceneManager* m) { return scene_manager_replace_current_scene(m, C); },
         false,
         {},
         "-"},
        {"custom event to the current scene",
         {A, C},
         [](SceneManager* m) { return scene_manager_handle_custom_event(m, 7); },
         false,
         {"event C custom 7"},
         "CA"},
        {"custom event on an empty stack",
         {},
         [](SceneManager* m) { return scene_manager_handle_custom_event(m, 7); },
         false,
         {},
         "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneManager* m = with_stack(c.stack);
        EXPECT_EQ(c.op(m), c.result);
        // Must come before drain, whose pops call handlers and add to the log.
        EXPECT_EQ(g_log, c.calls);
        EXPECT_EQ(drain(m), c.after);
        // drain has emptied the stack by now, so no scene is left to exit.
        scene_manager_free(m);
    }
}

TEST(SceneManager, HandledBackStaysAndQueriesSeeBelowTheTop) {
    SceneManager* m = with_stack({A, B, C});
    // Set for this one call only: the flag is global and would otherwise change how later back
    // events end.
    g_handles = true;
    EXPECT_TRUE(scene_manager_handle_back_event(m));
    g_handles = false;
    // No exit follows the event, as a handled back leaves C on the stack.
    EXPECT_EQ(g_log, std::vector<std::string>{"event C back"});
    EXPECT_EQ(scene_manager_get_current_scene(m), &kC);
    EXPECT_TRUE(scene_manager_has_previous_scene(m, A));
    EXPECT_TRUE(scene_manager_has_previous_scene(m, B));
    // C is in the stack, but only as the current scene, which does not count as a previous one.
    EXPECT_FALSE(scene_manager_has_previous_scene(m, C));

    // Free leaves only the current scene.
    g_log.clear();
    scene_manager_free(m);
    // A and B already had their exit call when the next scene was pushed over them.
    EXPECT_EQ(g_log, std::vector<std::string>{"exit C"});

    // with_stack clears the log, so the last check below covers the free of the empty manager too.
    SceneManager* empty = with_stack({});
    EXPECT_EQ(scene_manager_get_current_scene_id(empty), SCENE_MANAGER_NO_SCENE);
    EXPECT_EQ(scene_manager_get_current_scene(empty), nullptr);
    EXPECT_FALSE(scene_manager_has_previous_scene(empty, A));
    scene_manager_free(empty);
    EXPECT_TRUE(g_log.empty());
}

TEST(SceneManager, SceneDataIsZeroedOnceAndKeptBetweenVisits) {
    SceneManager* m = with_stack({A});
    int* data = static_cast<int*>(scene_manager_get_scene_data(m, A));
    EXPECT_EQ(*data, 0);
    *data = 42;
    scene_manager_next_scene(m, B);
    // B is current here, so the null comes from its data size of 0.
    EXPECT_EQ(scene_manager_get_scene_data(m, B), nullptr);
    scene_manager_previous_scene(m);
    // Returning to A runs its enter handler again but keeps the same block, so the 42 survives.
    EXPECT_EQ(static_cast<int*>(scene_manager_get_scene_data(m, A)), data);
    EXPECT_EQ(*data, 42);
    scene_manager_free(m);
}

TEST(SceneManagerDeathTest, BrokenContractsCrash) {
    // EXPECT_DEATH runs each case in a child process, so the managers made here need no free. The
    // 3 given to replace is the same out-of-range id as SceneCount.
    const std::function<void()> cases[] = {
        [] { scene_manager_alloc(nullptr, 1, nullptr); },
        [] { scene_manager_alloc(kScenes, 0, nullptr); },
        [] { scene_manager_next_scene(nullptr, A); },
        [] { scene_manager_next_scene(with_stack({}), SceneCount); },
        [] {
            // A is in the stack but lies below B: asking for the data of a scene that is not
            // current crashes.
            scene_manager_get_scene_data(with_stack({A, B}), A);
        },
        [] { scene_manager_replace_current_scene(with_stack({A}), 3); },
        [] { scene_manager_get_current_scene_id(nullptr); },
    };
    for (const auto& c : cases) EXPECT_DEATH(c(), "kelo_check failed");
}

}  // namespace
