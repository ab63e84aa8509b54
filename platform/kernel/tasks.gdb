# gdb commands for the host kernel's tasks, which are fibers on one host thread: `bt` shows only the
# running one. Load with `source platform/kernel/tasks.gdb`.
#
#   task-list     every task: its index, name and saved stack pointer (0x0: never switched out)
#   task-bt N     the backtrace of task N as it stands where it was switched out (not the running one)

define task-list
  set $tasks = kernel::g_kernel->tasks._M_impl._M_start
  set $count = kernel::g_kernel->tasks._M_impl._M_finish - $tasks
  set $i = 0
  while $i < $count
    printf "%2d  %-20s sp %p", $i, $tasks[$i]->name._M_dataplus._M_p, $tasks[$i]->fiber.sp
    if $tasks[$i] == kernel::g_kernel->current
      printf "  (running)"
    end
    printf "\n"
    set $i = $i + 1
  end
end

# The frame kernel_fiber_swap left on the task's stack: control state, r15, r14, r13, r12, rbx, rbp,
# return address. The registers of the running task are put back afterwards.
define task-bt
  set $frame = (unsigned long*) kernel::g_kernel->tasks._M_impl._M_start[$arg0]->fiber.sp
  set $saved_sp = $sp
  set $saved_pc = $pc
  set $saved_rbp = $rbp
  set $rbp = $frame[6]
  set $pc = $frame[7]
  set $sp = $frame + 8
  bt
  set $sp = $saved_sp
  set $pc = $saved_pc
  set $rbp = $saved_rbp
end
