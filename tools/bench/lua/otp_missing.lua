-- A passcode verification for an address without a passcode record: one Redis GET, then a
-- JSON refusal.
wrk.method = "POST"
wrk.path = "/account/register/verifyAccountOTP"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"otp":"123456","email":"nobody@example.com",' ..
  '"uuid":"8c5e1b7e-3f2a-4d6b-9a1c-2e4f6a8b0c1d"}'
