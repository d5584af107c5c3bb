// Drives the TypeScript client generated from api/openapi.yaml (openapi-typescript for the
// types, openapi-fetch for the calls) against a running service: one call per run, named by the
// command line, and its outcome printed as one JSON line. Every refusal is narrowed by its
// "type"; a refusal that the document adds without a case here fails the compilation, since
// only a value of type never reaches unhandled().
//
//   node account_client.mjs BASE_URL register '{"username": ..., ...}'
//   node account_client.mjs BASE_URL verify-link '{"jwt": ..., "uuid": ...}'
//   node account_client.mjs BASE_URL verify-passcode '{"otp": ..., "email": ..., "uuid": ...}'
//   node account_client.mjs BASE_URL check-link '{"jwt": ..., "uuid": ...}'
import createClient from "openapi-fetch";

import type { components, paths } from "./api.js";

type Client = ReturnType<typeof createClient<paths>>;
type Refusal = { errors: readonly string[]; message: string; type: string };
type Outcome = { status: number; type: string | null; errors: string[]; message: string | null };

function unhandled(refusal: never): never {
  throw new Error(`a refusal that no case names: ${JSON.stringify(refusal)}`);
}

function refused(response: Response, refusal: Refusal): Outcome {
  return {
    status: response.status,
    type: refusal.type,
    errors: [...refusal.errors],
    message: refusal.message,
  };
}

function answered(
  response: Response,
  verified: components["schemas"]["SuccessVerify"] | undefined,
): Outcome {
  return {
    status: response.status,
    type: verified?.type ?? null,
    errors: [],
    message: verified?.message ?? null,
  };
}

async function register(client: Client, body: components["schemas"]["CreateUser"]) {
  const { error, response } = await client.POST("/account/register", { body });
  if (error === undefined) return answered(response, undefined);
  switch (error.type) {
    case "InvalidInput":
    case "AccountExisted":
    case "RateLimit":
    case "TooManyRequests":
    case "InternalError":
    case "ServiceBusy":
      return refused(response, error);
    default:
      return unhandled(error);
  }
}

async function verifyLink(client: Client, body: components["schemas"]["LinkVerify"]) {
  const { data, error, response } = await client.POST("/account/register/verifyAccountJWT", {
    body,
  });
  if (error === undefined) return answered(response, data);
  switch (error.type) {
    case "UUIDNotValid":
    case "TokenMalformed":
    case "UUIDInvalid":
    case "TokenExpired":
    case "AccountAlreadyVerify":
    case "TooManyRequests":
    case "InternalError":
      return refused(response, error);
    default:
      return unhandled(error);
  }
}

async function verifyPasscode(client: Client, body: components["schemas"]["OTPVerify"]) {
  const { data, error, response } = await client.POST("/account/register/verifyAccountOTP", {
    body,
  });
  if (error === undefined) return answered(response, data);
  switch (error.type) {
    case "EmailNotValid":
    case "UUIDNotValid":
    case "OTP":
    case "AccountAlreadyVerify":
    case "UUIDInvalid":
    case "OTPAttemptsExceeded":
    case "TooManyRequests":
    case "InternalError":
      return refused(response, error);
    default:
      return unhandled(error);
  }
}

async function checkLink(client: Client, body: components["schemas"]["LinkVerify"]) {
  const { error, response } = await client.POST("/test", { body });
  if (error === undefined) return answered(response, undefined);
  switch (error.type) {
    case "TokenMalformed":
    case "UUIDInvalid":
    case "TokenExpired":
    case "InternalError":
      return refused(response, error);
    default:
      return unhandled(error);
  }
}

async function run(baseUrl: string, command: string, argument: string): Promise<Outcome> {
  const client = createClient<paths>({ baseUrl });
  const body: unknown = JSON.parse(argument);
  switch (command) {
    case "register":
      return register(client, body as components["schemas"]["CreateUser"]);
    case "verify-link":
      return verifyLink(client, body as components["schemas"]["LinkVerify"]);
    case "verify-passcode":
      return verifyPasscode(client, body as components["schemas"]["OTPVerify"]);
    case "check-link":
      return checkLink(client, body as components["schemas"]["LinkVerify"]);
    default:
      throw new Error(`unknown command ${command}`);
  }
}

const [baseUrl, command, argument] = process.argv.slice(2);
if (baseUrl === undefined || command === undefined || argument === undefined) {
  throw new Error("usage: account_client.mjs BASE_URL COMMAND JSON");
}
console.log(JSON.stringify(await run(baseUrl, command, argument)));
