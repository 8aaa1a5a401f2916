/// <reference types="vite/client" />

/** True in development and test builds, false in the shipped page (see vite.config.ts). */
declare const __QM_FAKE__: boolean;
