-- Passcode verifications with a wrong passcode, one body per line of the file named by the
-- first script argument, taken in turn (each wrk thread starts at its own line).
wrk.method = "POST"
wrk.path = "/account/register/verifyAccountOTP"
wrk.headers["Content-Type"] = "application/json"

local bodies = {}
local next_body = 1
local threads_started = 0

function setup(thread)
  thread:set("offset", threads_started)
  threads_started = threads_started + 1
end

function init(args)
  for line in io.lines(args[1]) do
    bodies[#bodies + 1] = line
  end
  next_body = (offset or 0) % #bodies + 1
end

function request()
  local body = bodies[next_body]
  next_body = next_body % #bodies + 1
  return wrk.format(nil, nil, nil, body)
end
