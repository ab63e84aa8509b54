/* The timer application's scenes in identifier order: ADD_SCENE(prefix, name, Id). No include guard:
 * included once per expansion. */
ADD_SCENE(nolt, start, Start)
ADD_SCENE(nolt, overview, Overview)
ADD_SCENE(nolt, timer, Timer)
ADD_SCENE(nolt, next, Next)
ADD_SCENE(nolt, progress, Progress)
ADD_SCENE(nolt, ending, Ending)
ADD_SCENE(nolt, finish, Finish)
ADD_SCENE(nolt, setup, Setup)
ADD_SCENE(nolt, setup_timer, SetupTimer)
ADD_SCENE(nolt, setup_theme, SetupTheme)
ADD_SCENE(nolt, setup_smart_home, SetupSmartHome)
ADD_SCENE(nolt, show_timer, ShowTimer)
