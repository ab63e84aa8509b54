// Lottie fixture files of the tests, written as text.
#pragma once

#include <string>

// A white 1 x H bar over a black W x H canvas whose x position is frame + 0.5, so the lit column is
// the frame number; 60 frames at 30 per second (2 s) unless the caller changes the header.
inline std::string moving_bar(const std::string& header = R"("fr":30,"ip":0,"op":60,"w":64,"h":8)") {
    return "{\"v\":\"5.7.0\"," + header +
           R"(,"nm":"bar","ddd":0,"assets":[],"layers":[{"ddd":0,"ind":1,"ty":4,"nm":"bar","sr":1,)"
           R"("ks":{"o":{"a":0,"k":100},"r":{"a":0,"k":0},"a":{"a":0,"k":[0,0,0]},"s":{"a":0,"k":[100,100,100]},)"
           R"("p":{"a":1,"k":[{"t":0,"s":[0.5,4,0],"i":{"x":[1],"y":[1]},"o":{"x":[0],"y":[0]}},)"
           R"({"t":59,"s":[59.5,4,0]}]}},"ao":0,"shapes":[)"
           R"({"ty":"rc","d":1,"s":{"a":0,"k":[1,8]},"p":{"a":0,"k":[0,0]},"r":{"a":0,"k":0},"nm":"r"},)"
           R"({"ty":"fl","c":{"a":0,"k":[1,1,1,1]},"o":{"a":0,"k":100},"r":1,"nm":"f"}],)"
           R"("ip":0,"op":1000,"st":0,"bm":0}]})";
}

// A white 4 x 8 block whose position is the slot "pos" (x 10.5 in the file).
inline const char* kSlotted =
    R"({"v":"5.7.0","fr":30,"ip":0,"op":1,"w":64,"h":8,"nm":"slot","ddd":0,"assets":[],)"
    R"("slots":{"pos":{"p":{"a":0,"k":[10,4]}}},)"
    R"("layers":[{"ddd":0,"ind":1,"ty":4,"nm":"block","sr":1,)"
    R"("ks":{"o":{"a":0,"k":100},"r":{"a":0,"k":0},"a":{"a":0,"k":[0,0,0]},"s":{"a":0,"k":[100,100,100]},)"
    R"("p":{"a":0,"k":[10,4],"sid":"pos"}},"ao":0,"shapes":[)"
    R"({"ty":"rc","d":1,"s":{"a":0,"k":[4,8]},"p":{"a":0,"k":[0,0]},"r":{"a":0,"k":0},"nm":"r"},)"
    R"({"ty":"fl","c":{"a":0,"k":[1,1,1,1]},"o":{"a":0,"k":100},"r":1,"nm":"f"}],)"
    R"("ip":0,"op":1,"st":0,"bm":0}]})";
