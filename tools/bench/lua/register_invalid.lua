-- A registration valid in every field but the phone number: decoded, validated in full,
-- refused with a JSON answer at once, no store touched.
wrk.method = "POST"
wrk.path = "/account/register"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"username":"benchuser01","uuid":"8c5e1b7e-3f2a-4d6b-9a1c-2e4f6a8b0c1d",' ..
  '"email":"bench.user@example.com","password":"Passw0rd!","confirm_password":"Passw0rd!",' ..
  '"phone_number":"012345678"}'
