/* The clock's scenes in identifier order: ADD_SCENE(prefix, name, Id). No include guard: included once
 * per expansion. */
ADD_SCENE(clock, main, Main)
ADD_SCENE(clock, clock, Clock)
ADD_SCENE(clock, setup, Setup)
