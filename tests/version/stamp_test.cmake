# Runs the version stamp script against throw-away repositories and checks what it writes.
# cmake -DSCRIPT=.../version_stamp.cmake -DWORK=<scratch folder> -P stamp_test.cmake

function(fail)
  message(FATAL_ERROR "version stamp: ${ARGN}")
endfunction()

function(git)
  execute_process(COMMAND git -c user.name=Test -c user.email=test@example.invalid -c init.defaultBranch=main
                          ${ARGN} WORKING_DIRECTORY ${WORK}/repo RESULT_VARIABLE rc OUTPUT_QUIET ERROR_QUIET)
  if(NOT rc EQUAL 0)
    fail("git ${ARGN} failed")
  endif()
endfunction()

function(stamp dir out)
  # The scratch folder may sit inside a checkout: git must not look above it.
  execute_process(COMMAND ${CMAKE_COMMAND} -E env GIT_CEILING_DIRECTORIES=${WORK}
                          ${CMAKE_COMMAND} -DSOURCE_DIR=${dir} -DOUTPUT=${out} -P ${SCRIPT} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    fail("the script failed in ${dir}")
  endif()
endfunction()

function(expect file name value)
  file(READ ${file} text)
  string(FIND "${text}" "#define VERSION_STAMP_${name} ${value}\n" at)
  if(at EQUAL -1)
    fail("${name} is not ${value} in:\n${text}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/repo ${WORK}/plain)

# Outside git: unknown values, no failure.
stamp(${WORK}/plain ${WORK}/plain.h)
expect(${WORK}/plain.h GIT_HASH "\"unknown\"")
expect(${WORK}/plain.h GIT_BRANCH "\"unknown\"")
expect(${WORK}/plain.h VERSION "\"unknown\"")
expect(${WORK}/plain.h GIT_ORIGIN "\"unknown\"")
expect(${WORK}/plain.h DIRTY false)

# Two commits on a branch, a remote with credentials.
git(init -q)
file(WRITE ${WORK}/repo/a.txt "one\n")
git(add a.txt)
git(commit -q -m one)
file(WRITE ${WORK}/repo/a.txt "two\n")
git(commit -q -a -m two)
git(checkout -q -b "feature/x")
git(remote add origin https://user:secret@example.invalid/repo.git)
execute_process(COMMAND git rev-parse --short=8 HEAD WORKING_DIRECTORY ${WORK}/repo OUTPUT_VARIABLE hash
                OUTPUT_STRIP_TRAILING_WHITESPACE)

stamp(${WORK}/repo ${WORK}/repo.h)
expect(${WORK}/repo.h GIT_HASH "\"${hash}\"")
expect(${WORK}/repo.h GIT_BRANCH "\"feature/x\"")
expect(${WORK}/repo.h VERSION "\"r2\"")
expect(${WORK}/repo.h GIT_ORIGIN "\"https://example.invalid/repo.git\"")
expect(${WORK}/repo.h DIRTY false)
string(TIMESTAMP today "%Y-%m-%d" UTC)
expect(${WORK}/repo.h BUILD_DATE "\"${today}\"")

# Unchanged values leave the file alone, so nothing that includes it rebuilds.
file(TIMESTAMP ${WORK}/repo.h before "%s")
file(WRITE ${WORK}/repo.h.marker "")
execute_process(COMMAND ${CMAKE_COMMAND} -E sleep 1.1)
stamp(${WORK}/repo ${WORK}/repo.h)
file(TIMESTAMP ${WORK}/repo.h after "%s")
if(NOT before STREQUAL after)
  fail("an unchanged stamp was rewritten")
endif()

# An uncommitted change of a tracked file makes the build dirty; an untracked file does not.
file(WRITE ${WORK}/repo/untracked.txt "x\n")
stamp(${WORK}/repo ${WORK}/repo.h)
expect(${WORK}/repo.h DIRTY false)
file(WRITE ${WORK}/repo/a.txt "three\n")
stamp(${WORK}/repo ${WORK}/repo.h)
expect(${WORK}/repo.h DIRTY true)
