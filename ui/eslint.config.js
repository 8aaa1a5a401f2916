// ESLint over the page's sources, tests and scripts: the rules that catch faults (typescript-eslint's
// recommended set, type-aware where a promise can be lost) and React's hooks rules. Layout and naming
// are left to review; `npm run lint` runs tsc --noEmit (strict) first.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";

export default tseslint.config(
  { ignores: ["dist/", "dist-fake/", "node_modules/"] },
  js.configs.recommended,
  tseslint.configs.recommended,
  {
    files: ["**/*.{ts,tsx}"],
    languageOptions: {
      parserOptions: {
        // vitest.config.ts is outside tsconfig.json (it imports vite.config.ts by its full name).
        projectService: { allowDefaultProject: ["vitest.config.ts"] },
        tsconfigRootDir: import.meta.dirname,
      },
      globals: { ...globals.browser },
    },
    rules: {
      "@typescript-eslint/no-floating-promises": "error",
      "@typescript-eslint/no-misused-promises": "error",
    },
  },
  {
    files: ["src/**/*.{ts,tsx}", "tests/unit/**/*.{ts,tsx}"],
    ...reactHooks.configs.flat.recommended,
  },
  {
    // Node-side scripts: the unit-test runner and the Vite settings.
    files: ["**/*.{js,mjs}", "vite.config.ts", "vitest.config.ts"],
    languageOptions: { globals: { ...globals.node } },
  },
  {
    // The browser tests and the benchmark drive Chromium from Node and pass functions to run in the page.
    files: ["tests/browser/**/*.mjs", "bench/**/*.mjs"],
    languageOptions: { globals: { ...globals.node, ...globals.browser } },
  },
);
